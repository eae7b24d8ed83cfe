import { describe, expect, it } from 'vitest'
import { createAccount } from '../src/stores/account.js'
import { createShell } from '../src/stores/shell.js'
import { createAnnouncementTimer } from '../src/stores/shellTimers.js'
import { fakeBridge, settle } from './support/fakeBridge.js'
import { fakeTimers as sharedFakeTimers } from './support/fakeTimers.js'

// The shared fake timers, with the page's promises settled after each firing.
function fakeTimers() {
  const timers = sharedFakeTimers()
  return {
    ...timers,
    async fireAll() {
      await timers.fireAll()
      await settle()
    },
  }
}

// A document whose visibility the test sets; it tells its listeners as a browser does.
function fakeDocument() {
  const doc = new EventTarget()
  doc.visibilityState = 'visible'
  doc.set = (v) => {
    doc.visibilityState = v
    doc.dispatchEvent(new Event('visibilitychange'))
  }
  return doc
}

// A shell signed in on a key, with only the stores its polls use.
async function signedIn() {
  const fb = fakeBridge({ FetchKeys: [], GetUsageSummary: {}, GetFeatures: {}, RefreshAnnouncements: null })
  const timers = fakeTimers()
  const doc = fakeDocument()
  const account = createAccount({ bridge: fb.bridge })
  account.state.keyText = 'sk-测试'
  account.state.keyName = '默认'
  const idle = { stop() {}, options: { value: [] }, loadBalances() {} }
  const shell = createShell({ bridge: fb.bridge, account, profiles: idle, update: idle, theme: idle, doc, random: () => 0.5, ...timers })
  shell.onStatus({ state: 'connected' })
  await settle()
  fb.calls.length = 0
  return { fb, timers, doc, shell }
}

const pollNames = (fb) => fb.names().filter((n) => n !== 'RefreshAnnouncements')

describe('the background polls and the window visibility', () => {
  it('polls while visible', async () => {
    const { fb, timers } = await signedIn()
    expect([...timers.timers.values()].map((t) => t.delay)).toContain(60000)
    await timers.fireAll()
    expect(pollNames(fb)).toEqual(expect.arrayContaining(['GetUsageSummary', 'FetchKeys']))
    expect(timers.timers.size).toBe(1) // the next round is armed
  })

  it('skips the round that comes due while hidden and runs it once shown again', async () => {
    const { fb, timers, doc } = await signedIn()
    doc.set('hidden')
    await timers.fireAll()
    expect(fb.calls).toEqual([])
    expect(timers.timers.size).toBe(0) // nothing re-armed: no wake-ups while hidden
    doc.set('visible')
    await settle()
    expect(pollNames(fb)).toEqual(expect.arrayContaining(['GetUsageSummary', 'FetchKeys']))
    expect(timers.timers.size).toBe(1)
    // A second show with nothing due asks nothing more.
    fb.calls.length = 0
    doc.set('hidden')
    doc.set('visible')
    await settle()
    expect(fb.calls).toEqual([])
  })

  it('forgets a deferred round after signing out, and ends listening when stopped', async () => {
    const { fb, timers, doc, shell } = await signedIn()
    doc.set('hidden')
    await timers.fireAll()
    shell.onStatus({ state: 'reconnecting' })
    doc.set('visible')
    await settle()
    expect(fb.calls).toEqual([])

    shell.onStatus({ state: 'connected' })
    await settle()
    fb.calls.length = 0
    doc.set('hidden')
    await timers.fireAll()
    shell.stop()
    doc.set('visible')
    await settle()
    expect(fb.calls).toEqual([])
  })
})

describe('the announcement timer and the window visibility', () => {
  function announcementTimer() {
    const timers = sharedFakeTimers()
    let hidden = false
    let refreshed = 0
    const account = { state: { keyText: 'sk-测试' } }
    const timer = createAnnouncementTimer({
      account,
      refresh: () => refreshed++,
      ...timers,
      random: () => 0.5,
      isStopped: () => false,
      isHidden: () => hidden,
    })
    return { timer, timers, setHidden: (h) => (hidden = h), refreshed: () => refreshed }
  }

  it('puts off the refresh that comes due while hidden and runs it once shown again', async () => {
    const { timer, timers, setHidden, refreshed } = announcementTimer()
    timer.start()
    await timers.fireAll()
    expect(refreshed()).toBe(1)
    expect(timers.timers.size).toBe(1)

    setHidden(true)
    await timers.fireAll()
    expect(refreshed()).toBe(1)
    expect(timers.timers.size).toBe(0) // no wake-ups while hidden

    setHidden(false)
    timer.resume()
    expect(refreshed()).toBe(2)
    expect(timers.delays()).toEqual([60000]) // its timer starts over from the return
    timer.resume()
    expect(refreshed()).toBe(2) // nothing was due: a second return asks nothing
  })

  it('forgets a refresh put off before it was stopped', async () => {
    const { timer, timers, setHidden, refreshed } = announcementTimer()
    timer.start()
    setHidden(true)
    await timers.fireAll()
    timer.stop()
    setHidden(false)
    timer.resume()
    expect(refreshed()).toBe(0)
    expect(timers.timers.size).toBe(0)
  })
})
