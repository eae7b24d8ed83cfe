import { describe, expect, it } from 'vitest'
import { createAccount } from '../src/stores/account.js'
import { createShell } from '../src/stores/shell.js'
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
