// Texts that differ by the user's system, chosen from `GetPlatform` ("windows" or "linux"). Until
// the back end has answered, the Windows wording stands, as the client was first written for it.

const COMMON_TAIL =
  '请保持本客户端打开并登录，为对应工具安装原生版本。首次未配置时会默认使用第一把可用密钥；没有密钥时请先在用户面板创建。命令会使用当前 Corvalet 线路和密钥。安装或升级客户端后，请重新打开终端：'

// The sessions screen's guide to running a tool from one's own terminal.
export function terminalGuide(platform) {
  if (platform === 'linux') {
    return `打开系统终端（如 GNOME 终端、Konsole），先 cd 到项目目录，再运行下方命令。${COMMON_TAIL}`
  }
  return `使用 PowerShell、Windows Terminal 等终端时，先 cd 到项目目录，再运行下方命令。${COMMON_TAIL}`
}

// What the no-keys screen says: an account without keys is asked to create one; an account whose
// keys are all disabled is told so and sent to enable them.
export function noKeysText(keys) {
  const list = Array.isArray(keys) ? keys.filter(Boolean) : []
  if (list.length > 0 && list.every((k) => k.status !== 'active')) {
    return {
      title: '密钥都已停用',
      text: `账号里的 ${list.length} 把 API 密钥都已停用，请在网页端启用后刷新`,
      action: '前往启用',
      refresh: '已启用，刷新',
      stillNone: '密钥仍都处于停用状态。请确认已在网页上启用，然后再试一次。',
    }
  }
  return {
    title: '暂无可用密钥',
    text: '请先在网页端购买订阅并创建 API 密钥',
    action: '前往创建',
    refresh: '已创建，刷新',
    stillNone: '还没有检测到密钥。请确认已在网页上创建，然后再试一次。',
  }
}

// The copy button's label after a click: it says the command was copied only when it was.
export function copyLabel(state) {
  if (state === 'ok') return '已复制'
  if (state === 'failed') return '复制失败'
  return '复制'
}
