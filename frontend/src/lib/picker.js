// The profile picker of the main screen: which rows each tool offers, which one is current, what
// its badge says and when the user must be warned about a key of another account.
//
// Inputs are the account's key list (`APIKey` records) and the profile state the back end sends
// ({"current": {tool: profile id}, "profiles": [ProfileInfo]}).

export const OFFICIAL = 'official'
export const KEY_PREFIX = 'key:'

// The two tools in the order of the main screen, with the hint under each card.
export const TOOLS = Object.freeze([
  Object.freeze({ id: 'claude-code', name: 'Claude Code', hint: '切换即时生效，无需重启', hintKind: 'info' }),
  Object.freeze({ id: 'codex', name: 'Codex', hint: '切换后请重新打开终端', hintKind: 'warn' }),
])

// The hint under a tool's card as it is true on the user's system (`GetPlatform`). On Linux the
// client also gives the Codex key to newly opened bash and zsh terminals, so there it takes
// effect in the next terminal; elsewhere (and before the platform is known) the card says what
// holds on Windows.
export function toolHint(tool, platform) {
  if (tool.id === 'codex' && platform === 'linux') {
    return { text: '切换后新打开的 bash / zsh 终端即可使用', kind: 'info' }
  }
  return { text: tool.hint, kind: tool.hintKind }
}

export function toolName(tool) {
  return TOOLS.find((t) => t.id === tool)?.name ?? tool
}

// A tool without a member in "current" runs on the vendor's own configuration.
export function currentProfileId(profileState, tool) {
  const id = profileState?.current?.[tool]
  return typeof id === 'string' && id !== '' ? id : OFFICIAL
}

// Where a key row sends the tool: the host of the line the key's profile points at, or the active
// line's name while the back end has not said.
export function keyDestination(endpoint, endpointName) {
  if (!endpoint) return `Corvalet · ${endpointName || '自动选线'}`
  let host
  try {
    host = new URL(endpoint).host
  } catch {
    host = ''
  }
  return `Corvalet · ${host || endpoint}`
}

const DISABLED_DESTINATION = '已停用 · 请在网站启用后使用'
const CUSTOM_DESTINATION = '自定义配置 · 完整全文'

// Every option of both tools, in display order: the account's keys first (in the site's order),
// then the profiles that no key row covers.
export function buildPickerOptions(keys, profiles, endpointName) {
  const keyList = Array.isArray(keys) ? keys : []
  const profileList = Array.isArray(profiles) ? profiles : []
  const profileById = new Map(profileList.filter((p) => p && p.id).map((p) => [p.id, p]))
  const options = []
  const listed = new Set()

  for (const key of keyList) {
    if (!key || key.id === undefined || key.id === null || String(key.id) === '') continue
    const keyId = String(key.id)
    const id = KEY_PREFIX + keyId
    if (listed.has(id)) continue
    const profile = profileById.get(id)
    const disabled = key.status !== 'active'
    options.push({
      id,
      kind: 'corvalet',
      app: '',
      label: key.name || profile?.name || keyId,
      disabled,
      destination: disabled ? DISABLED_DESTINATION : keyDestination(profile?.endpoint, endpointName),
      keyId,
      keyName: key.name ?? '',
      keyText: typeof key.key === 'string' ? key.key : '',
    })
    listed.add(id)
  }

  for (const profile of profileList) {
    if (!profile || !profile.id || listed.has(profile.id)) continue
    if (profile.kind === 'custom') {
      options.push({
        id: profile.id,
        kind: 'custom',
        app: profile.app ?? '',
        label: profile.name || profile.id,
        disabled: false,
        destination: CUSTOM_DESTINATION,
        keyId: '',
        keyName: '',
        keyText: '',
      })
      listed.add(profile.id)
    } else if (profile.kind === 'corvalet' && keyList.length === 0) {
      options.push({
        id: profile.id,
        kind: 'corvalet',
        app: '',
        label: profile.name || profile.key_name || profile.id.replace(/^key:/, ''),
        disabled: false,
        destination: keyDestination(profile.endpoint, endpointName),
        keyId: profile.key_id || profile.id.replace(/^key:/, ''),
        keyName: profile.key_name ?? '',
        keyText: '',
      })
      listed.add(profile.id)
    }
  }
  return options
}

// The rows of one tool's picker: every key row and the custom configurations of that tool.
export function toolOptions(options, tool) {
  return options.filter((o) => o.kind === 'corvalet' || (o.kind === 'custom' && o.app === tool))
}

// The badge of a card.
export function profileLabel(profileId, options) {
  if (profileId === OFFICIAL) return '官方配置'
  const option = options.find((o) => o.id === profileId)
  if (option) return option.label
  return profileId.startsWith(KEY_PREFIX) ? profileId.slice(KEY_PREFIX.length) : profileId
}

// The warning above a picker whose tool still runs on a key that the signed-in account does not
// own (left behind by another account on this computer); empty when there is nothing to warn of.
export function foreignKeyWarning(keys, profileState, tool) {
  if (!Array.isArray(keys) || keys.length === 0) return ''
  const current = currentProfileId(profileState, tool)
  if (!current.startsWith(KEY_PREFIX)) return ''
  const keyId = current.slice(KEY_PREFIX.length)
  if (keys.some((k) => k && String(k.id) === keyId)) return ''
  const profile = (profileState?.profiles ?? []).find((p) => p && p.id === current)
  const name = profile?.name || current
  return `仍在使用「${name}」，它不属于当前登录的账号，可能是本机另一个账号留下的。在下面选一把自己的密钥即可替换它。`
}

// Whether a card is shown: before the tool states are known, when the tool is taken over or on a
// custom configuration, or when it is installed.
export function isCardShown(tool, { loaded, installed, profileState }) {
  if (!loaded) return true
  if (currentProfileId(profileState, tool) !== OFFICIAL) return true
  return installed.has(tool)
}
