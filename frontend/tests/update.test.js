import { describe, expect, it } from 'vitest'
import { createUpdate, updateCheckDelay } from '../src/stores/update.js'
import { fakeBridge, settle } from './support/fakeBridge.js'
import { fakeTimers } from './support/fakeTimers.js'

const available = { available: true, version: '1.2.0', changelog: '- 更快' }

describe('the update store', () => {
  it('checks, then downloads in the background and knows the download is of this version', async () => {
    const { bridge, names } = fakeBridge({ CheckUpdate: available, PrefetchUpdate: { ready: true, version: '1.2.0' } })
    const update = createUpdate({ bridge })
    await update.check()
    await settle() // the background download's answer
    expect(update.state).toMatchObject({ available: true, version: '1.2.0', changelog: '- 更快', error: '' })
    expect(names()).toEqual(['CheckUpdate', 'PrefetchUpdate'])
    expect(update.prefetched.value).toBe(true)
  })

  it('starts no download on the first check at start-up', async () => {
    const { bridge, names } = fakeBridge({ CheckUpdate: available })
    const update = createUpdate({ bridge })
    await update.check({ prefetch: false })
    expect(names()).toEqual(['CheckUpdate'])
    expect(update.prefetched.value).toBe(false)
  })

  it.each([
    ['an answer with an error shows its text', { error: '网络不可用' }, '网络不可用'],
    ['a failed call shows the general text', new Error('boom'), '检查更新失败'],
  ])('%s', async (_, answer, shown) => {
    const { bridge } = fakeBridge({ CheckUpdate: answer })
    const update = createUpdate({ bridge })
    await update.check()
    expect(update.state.error).toBe(shown)
    expect(update.state.checking).toBe(false)
  })

  it.each([
    ['success', { success: true, version: '1.2.1' }, { ready: true, version: '1.2.1', error: '' }],
    ['refusal with its message', { success: false, message: '磁盘已满' }, { ready: false, error: '磁盘已满' }],
    ['refusal without one', { success: false }, { ready: false, error: '下载更新失败' }],
    ['failed call', new Error('x'), { ready: false, error: '下载更新失败' }],
  ])('download: %s', async (_, answer, want) => {
    const { bridge } = fakeBridge({ DownloadAndApplyUpdate: answer })
    const update = createUpdate({ bridge })
    await update.downloadAndApply()
    expect(update.state).toMatchObject({ ...want, downloading: false })
  })

  it('downloads once however often it is asked, and restarts only into a ready update', async () => {
    let finish
    const { bridge, names } = fakeBridge({
      DownloadAndApplyUpdate: () => new Promise((r) => (finish = r)),
      QuitForUpdate: undefined,
    })
    const update = createUpdate({ bridge })
    const first = update.installNow()
    const second = update.downloadAndApply()
    await Promise.resolve()
    finish({ success: false, message: '校验失败' })
    await Promise.all([first, second])
    expect(names()).toEqual(['DownloadAndApplyUpdate'])
    expect(update.state.error).toBe('校验失败')
  })

  it('a client not run from the package downloads nothing and opens where the package lies', async () => {
    const url = 'https://h1.example/client/Corvalet-1.2.0.deb'
    const { bridge, calls, names } = fakeBridge({ CheckUpdate: { ...available, install: 'manual', download_url: url } })
    const update = createUpdate({ bridge })
    await update.check()
    await settle()
    expect(update.state).toMatchObject({ available: true, install: 'manual', downloadURL: url })
    expect(names()).toEqual(['CheckUpdate'])
    await update.openDownload()
    expect(calls.at(-1)).toEqual(['OpenURL', url])
  })

  it.each([
    ['a refused install keeps its message with the command', new Error('没有获得管理员授权，更新没有安装。\nsudo apt-get install -y x.deb'),
      '没有获得管理员授权，更新没有安装。\nsudo apt-get install -y x.deb'],
    ['a web view prefix is dropped', new Error('Error: 已取消管理员授权'), '已取消管理员授权'],
    ['a rejection without text says the install failed', new Error(''), '安装更新失败'],
    ['a restart that goes through leaves no message', undefined, ''],
  ])('restart: %s', async (_, answer, shown) => {
    const { bridge } = fakeBridge({ CheckUpdate: { ...available, install: 'package' }, QuitForUpdate: answer })
    const update = createUpdate({ bridge })
    await update.check()
    update.state.installError = 'an earlier failure'
    await update.restart()
    expect(update.state.install).toBe('package')
    expect(update.state.installError).toBe(shown)
    expect(update.state.restarting).toBe(false)
  })

  it('a background check that fails changes nothing the user sees', async () => {
    const { bridge } = fakeBridge({ CheckUpdate: { error: '超时' } })
    const timers = fakeTimers()
    const scheduled = createUpdate({ bridge, ...timers, random: () => 0.5 })
    scheduled.state.available = true
    scheduled.state.version = '1.2.0'
    scheduled.schedule()
    const [[id, { fn, delay }]] = [...timers.timers]
    expect(delay).toBe(30 * 60 * 1000)
    timers.timers.delete(id)
    await fn()
    expect(scheduled.state).toMatchObject({ available: true, version: '1.2.0', error: '' })
    expect(timers.timers.size).toBe(1) // the next check is scheduled
    scheduled.stop()
    expect(timers.timers.size).toBe(0)
  })

  it.each([
    [0, 20],
    [0.5, 30],
    [0.999, 39.98],
  ])('the background period with random %s is %s minutes', (random, minutes) => {
    expect(updateCheckDelay(() => random)).toBeCloseTo(minutes * 60 * 1000, 0)
  })
})
