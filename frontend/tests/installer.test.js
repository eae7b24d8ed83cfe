import { describe, expect, it } from 'vitest'
import { createInstaller, stepStates } from '../src/stores/installer.js'
import { fakeBridge, settle } from './support/fakeBridge.js'

const claude = { tool: 'claude-code', name: 'Claude Code', kind: 'cli', latest_version: '2.1.0' }

function make(answers = {}) {
  const fake = fakeBridge({ DetectRunningCliProcesses: [], ...answers })
  const installer = createInstaller({ bridge: fake.bridge })
  let refreshes = 0
  const refreshed = async () => {
    refreshes++
  }
  return { installer, refreshed, refreshes: () => refreshes, ...fake }
}

// An answer the test gives when it wants.
function later() {
  let resolve, reject
  const promise = new Promise((res, rej) => ((resolve = res), (reject = rej)))
  return { promise, resolve, reject }
}

describe('the installer store', () => {
  it('installs the latest version, then clears the progress and refreshes the tools', async () => {
    const { installer, refreshed, refreshes, calls } = make()
    await installer.install(claude, refreshed)
    expect(calls).toEqual([
      ['DetectRunningCliProcesses', 'claude-code'],
      ['InstallTool', 'claude-code', '2.1.0'],
      // The final record, for a note that came after the answer (see installerPathHint.test.js).
      ['GetToolInstallProgress'],
    ])
    expect(installer.state).toMatchObject({ installing: '', progress: null, preparing: false })
    expect(refreshes()).toBe(1)
  })

  it('shows the failure and lets the same tool be tried again', async () => {
    const { installer, refreshed, names, answers } = make({ InstallTool: new Error('下载失败') })
    await installer.install(claude, refreshed)
    expect(installer.state.progress).toEqual({ tool: 'claude-code', phase: 'error', message: '下载失败' })
    answers.InstallTool = undefined
    await installer.install(claude, refreshed)
    expect(names().filter((n) => n === 'InstallTool')).toHaveLength(2)
    expect(installer.state.progress).toBe(null)
  })

  it('asks while the tool runs: stopping installs nothing, trying again installs once it is gone', async () => {
    let running = [{ pid: 42, name: 'claude' }]
    const { installer, refreshed, names } = make({ DetectRunningCliProcesses: () => running })
    const first = installer.install(claude, refreshed)
    await settle()
    expect(installer.state.running).toEqual({ open: true, toolName: 'Claude Code', list: running })
    installer.answerRunning('cancel')
    await first
    expect(names()).not.toContain('InstallTool')

    const second = installer.install(claude, refreshed)
    await settle()
    running = []
    installer.answerRunning('retry')
    await second
    expect(names().filter((n) => n === 'InstallTool')).toHaveLength(1)
  })

  it('ignores the answer of an install the user cancelled', async () => {
    const answer = later()
    const { installer, refreshed, refreshes } = make({ InstallTool: () => answer.promise })
    const running = installer.install(claude, refreshed)
    await settle()
    expect(installer.state.installing).toBe('claude-code')
    await installer.cancel(refreshed)
    expect(installer.state).toMatchObject({ installing: '', progress: null, cancelling: false })
    answer.reject(new Error('安装已取消'))
    await running
    expect(installer.state.progress).toBe(null)
    expect(refreshes()).toBe(1)
  })

  it('follows the progress events of its tool and ends on the final one', () => {
    const { installer, refreshed, refreshes } = make()
    installer.onProgress({ tool: 'codex', phase: 'download', message: '下载中' }, refreshed)
    expect(installer.state.installing).toBe('codex')
    installer.onProgress({ tool: 'claude-code', phase: 'install' }, refreshed)
    expect(installer.state.progress.tool).toBe('codex')
    installer.onProgress({ tool: 'codex', phase: 'done' }, refreshed)
    expect(installer.state).toMatchObject({ installing: '', progress: null })
    expect(refreshes()).toBe(1)
  })

  it.each([
    ['an install under way is shown', { tool: 'codex', phase: 'install' }, 'codex'],
    ['a finished one is not', { tool: 'codex', phase: 'done' }, ''],
    ['nothing is shown for no install', {}, ''],
  ])('on opening the screen, %s', async (_, progress, installing) => {
    const { installer, refreshed } = make({ GetToolInstallProgress: progress })
    await installer.recover(refreshed)
    expect(installer.state.installing).toBe(installing)
  })

  it('prefers an event that arrived while the progress was being asked', async () => {
    const answer = later()
    const { installer, refreshed } = make({ GetToolInstallProgress: () => answer.promise })
    const recovering = installer.recover(refreshed)
    installer.onProgress({ tool: 'codex', phase: 'verify' }, refreshed)
    answer.resolve({ tool: 'codex', phase: 'download' })
    await recovering
    expect(installer.state.progress.phase).toBe('verify')
  })
})

describe('the install steps', () => {
  it.each([
    ['authorize', [false, false, false, false], 0],
    ['install', [true, false, false, false], 1],
    ['verify', [true, true, false, false], 2],
    ['done', [true, true, true, true], -1],
  ])('at %s', (phase, done, current) => {
    const steps = stepStates(phase)
    expect(steps.map((s) => s.done)).toEqual(done)
    expect(steps.findIndex((s) => s.current)).toBe(current)
  })
})
