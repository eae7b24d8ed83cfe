import { describe, expect, it } from 'vitest'
import { createInstaller } from '../src/stores/installer.js'
import { fakeBridge } from './support/fakeBridge.js'

const record = { tool: 'claude-code', kind: 'cli', name: 'Claude Code', latest_version: '2.0.14' }
const hinted = {
  tool: 'claude-code',
  phase: 'done',
  message: '安装完成，已验证版本 2.0.14 (Claude Code)',
  path_note: 'claude 安装在 ~/.local/bin，这个文件夹不在 PATH 中，新打开的终端里还找不到 claude。请把下面这一行加入 ~/.bashrc，然后重新打开终端：',
  path_line: 'export PATH="$HOME/.local/bin:$PATH"',
}

describe('the PATH hint of a finished install', () => {
  it('is kept from the "done" event after the progress is cleared', () => {
    const { bridge } = fakeBridge()
    const installer = createInstaller({ bridge })
    installer.onProgress({ tool: 'claude-code', phase: 'install', message: 'Downloading…' }, () => {})
    installer.onProgress(hinted, () => {})
    expect(installer.state.installing).toBe('')
    expect(installer.state.pathHints).toEqual({ 'claude-code': { note: hinted.path_note, line: hinted.path_line } })
    installer.dismissHint('claude-code')
    expect(installer.state.pathHints).toEqual({})
  })

  it('is read from the final record when the answer comes before the event', async () => {
    const { bridge, names } = fakeBridge({ DetectRunningCliProcesses: [], InstallTool: null, GetToolInstallProgress: hinted })
    const installer = createInstaller({ bridge })
    let refreshed = 0
    await installer.install(record, async () => refreshed++)
    expect(names()).toEqual(['DetectRunningCliProcesses', 'InstallTool', 'GetToolInstallProgress'])
    expect(installer.state.pathHints['claude-code'].line).toBe(hinted.path_line)
    expect(refreshed).toBe(1)
  })

  it('is not invented without a line, and goes when the tool is installed again', async () => {
    const plain = { ...hinted, path_note: undefined, path_line: undefined }
    const { bridge, answers } = fakeBridge({ DetectRunningCliProcesses: [], InstallTool: null, GetToolInstallProgress: hinted })
    const installer = createInstaller({ bridge })
    await installer.install(record, async () => {})
    expect(Object.keys(installer.state.pathHints)).toEqual(['claude-code'])
    answers.GetToolInstallProgress = plain
    await installer.install(record, async () => {})
    expect(installer.state.pathHints).toEqual({})
    installer.onProgress(plain, () => {})
    expect(installer.state.pathHints).toEqual({})
  })
})
