import { describe, expect, it } from 'vitest'
import { createAccount } from '../src/stores/account.js'
import { createLauncher } from '../src/stores/launcher.js'
import { createLines } from '../src/stores/lines.js'
import { createProfiles } from '../src/stores/profiles.js'
import { createShell, pollDelay } from '../src/stores/shell.js'
import { createToolStates } from '../src/stores/toolStates.js'
import { createUpdate } from '../src/stores/update.js'
import { fakeBridge, fakeToast, settle } from './support/fakeBridge.js'
import { fakeTimers } from './support/fakeTimers.js'

// The shell over the real stores it ties together; only the bridge, the timers, the toast and
// the confirmation dialog are stand-ins. `confirmed` answers the sign-out question.
function make(answers = {}, { confirmed = true } = {}) {
  const fake = fakeBridge(answers)
  const bridge = fake.bridge
  const timers = fakeTimers()
  const toast = fakeToast()
  const asked = []
  const confirm = { ask: async (question) => (asked.push(question), confirmed) }
  const theme = { start: () => {}, stop: () => {} }
  const account = createAccount({ bridge })
  const lines = createLines({ bridge, toast, ...timers, isSettingsShown: () => false })
  const profiles = createProfiles({ bridge, account, lines, toast, confirm })
  const shell = createShell({
    bridge,
    toast,
    confirm,
    theme,
    update: createUpdate({ bridge, ...timers }),
    toolStates: createToolStates({ bridge, storage: null }),
    account,
    lines,
    profiles,
    launcher: createLauncher({ bridge }),
    ...timers,
    random: () => 0.5,
  })
  return { shell, account, toast, asked, timers, ...fake }
}

const work = { id: 1, name: '工作', key: 'cv-work', status: 'active' }
const off = { id: 2, name: '停用', key: 'cv-off', status: 'disabled' }
const spare = { id: 3, name: '备用', key: 'cv-spare', status: 'active' }

async function signIn(shell) {
  shell.state.form.email = 'user@例子.cn'
  shell.state.form.password = 'secret'
  await shell.login()
  await settle()
}

describe('the poll delay', () => {
  it.each([
    [0, 50_000],
    [0.5, 60_000],
    [0.999, 69_980],
  ])('with the random value %s is %s ms', (random, ms) => {
    expect(pollDelay(() => random)).toBeCloseTo(ms, 5)
  })
})

describe('sign-in', () => {
  it('selects the first usable key in the site order, passing over a disabled one, and shows the main screen', async () => {
    const { shell, account, calls, timers } = make({ Login: [off, spare, work] })
    await signIn(shell)
    expect(calls.find(([name]) => name === 'Login')).toEqual(['Login', 'user@例子.cn', 'secret'])
    expect(calls.find(([name]) => name === 'SelectKey')).toEqual(['SelectKey', 'cv-spare', '备用'])
    expect(shell.state.screen).toBe('main')
    expect(account.state).toMatchObject({ email: 'user@例子.cn', keyName: '备用', keyText: 'cv-spare' })
    // The password does not stay in the form once it has served.
    expect(shell.state.form).toEqual({ email: '', password: '' })
    expect(shell.state.signingIn).toBe(false)
    // The announcements are refreshed about once a minute from now on.
    expect(timers.delays()).toContain(60_000)
  })

  it.each([
    ['no keys', []],
    ['only disabled keys', [off]],
    ['an answer that is no list', null],
  ])('with %s shows the no-keys screen and selects nothing', async (_, keys) => {
    const { shell, names } = make({ Login: keys })
    await signIn(shell)
    expect(shell.state.screen).toBe('nokeys')
    expect(names()).not.toContain('SelectKey')
  })

  it('shows the refusal under the form and stays on it', async () => {
    const { shell, account, names } = make({ Login: new Error('邮箱或密码错误') })
    shell.show('login')
    await signIn(shell)
    expect(account.state.loginError).toBe('邮箱或密码错误')
    expect(shell.state.screen).toBe('login')
    expect(shell.state.signingIn).toBe(false)
    expect(names()).not.toContain('SelectKey')
  })

  it('goes back to the form when the chosen key cannot be selected', async () => {
    const { shell, account } = make({ Login: [work], SelectKey: new Error('密钥不可用') })
    await signIn(shell)
    expect(shell.state.screen).toBe('login')
    expect(account.state.loginError).toBe('密钥不可用')
  })

  it('asks nothing without both e-mail and password', async () => {
    const { shell, names } = make({ Login: [work] })
    shell.state.form.email = 'user@例子.cn'
    await shell.login()
    expect(names()).toEqual([])
  })
})

describe('the status events', () => {
  it('start the account poll when connected, which asks usage, features and keys each round and goes on', async () => {
    const { shell, names, timers } = make({ FetchKeys: [work] })
    shell.onStatus({ state: 'connected' })
    await settle()
    expect(timers.timers.size).toBe(1)
    const before = names().length
    await timers.fireAll()
    await settle()
    expect(names().slice(before)).toEqual(expect.arrayContaining(['GetFeatures', 'FetchKeys']))
    expect(timers.timers.size).toBe(1)
  })

  it('end the session on a sign-out by the site: the form with its reason, and no poll left', async () => {
    const { shell, account, timers, calls } = make({ Login: [work] })
    await signIn(shell)
    shell.onStatus({ state: 'connected' })
    expect(timers.timers.size).toBe(2) // the announcement timer and the account poll
    shell.onStatus({ state: 'logged_out', error: '登录已过期，请重新登录' })
    expect(shell.state.screen).toBe('login')
    expect(account.state).toMatchObject({ loginError: '登录已过期，请重新登录', errorMessage: '', keyText: '', connState: 'idle' })
    expect(timers.timers.size).toBe(1)
    // The announcement timer that remains asks nothing without a key.
    const before = calls.length
    await timers.fireAll()
    expect(calls.slice(before).map(([name]) => name)).not.toContain('RefreshAnnouncements')
  })

  it('ignore an empty payload', () => {
    const { shell, account } = make()
    account.state.connState = 'connected'
    shell.onStatus({})
    shell.onStatus(null)
    expect(account.state.connState).toBe('connected')
  })
})

describe('sign-out', () => {
  it('does nothing when the user declines', async () => {
    const { shell, names, asked } = make({ Login: [work] }, { confirmed: false })
    await signIn(shell)
    await shell.logout()
    expect(asked).toHaveLength(1)
    expect(names()).not.toContain('Logout')
    expect(shell.state.screen).toBe('main')
  })

  it('stays signed in and says so when the sign-out fails', async () => {
    const { shell, toast, account } = make({ Login: [work], Logout: new Error('网络不可用') })
    await signIn(shell)
    await shell.logout()
    expect(shell.state.screen).toBe('main')
    expect(account.state.keyText).toBe('cv-work')
    expect(toast.shown).toContainEqual({ text: '退出登录失败：网络不可用', kind: 'danger' })
  })

  it('forgets the session and stops the timers once signed out', async () => {
    const { shell, account, timers } = make({ Login: [work] })
    await signIn(shell)
    await shell.logout()
    expect(shell.state.screen).toBe('login')
    expect(account.state).toMatchObject({ email: '', keyName: '', keyText: '', connState: 'idle' })
    expect(timers.delays()).not.toContain(60_000)
  })
})

describe('the no-keys screen', () => {
  it('selects a key created meanwhile', async () => {
    const { shell, calls } = make({ FetchKeys: [off, work] })
    shell.show('nokeys')
    await shell.refreshNoKeys()
    expect(calls.find(([name]) => name === 'SelectKey')).toEqual(['SelectKey', 'cv-work', '工作'])
    expect(shell.state.screen).toBe('main')
    expect(shell.state.refreshingKeys).toBe(false)
  })

  it.each([
    ['still no usable key', { FetchKeys: [off] }, 'warn'],
    ['a failed refresh', { FetchKeys: new Error('网络不可用') }, 'danger'],
  ])('stays and tells the user after %s', async (_, answers, kind) => {
    const { shell, toast } = make(answers)
    shell.show('nokeys')
    await shell.refreshNoKeys()
    expect(shell.state.screen).toBe('nokeys')
    expect(toast.shown.at(-1).kind).toBe(kind)
  })
})

describe('start-up', () => {
  it('shows the sign-in form when no session was saved', async () => {
    const { shell, timers } = make({ HasSavedKey: false, CheckUpdate: { available: false } })
    const started = shell.start()
    await settle()
    await settle()
    // The splash stays a moment, on a timer, before the form.
    expect(shell.state.screen).toBe('splash')
    const splash = [...timers.timers.entries()].find(([, t]) => t.delay === 800)
    expect(splash).toBeDefined()
    timers.timers.delete(splash[0])
    splash[1].fn()
    await started
    expect(shell.state.screen).toBe('login')
    shell.stop()
  })

  it('restores a saved session on the main screen with its cached keys', async () => {
    const { shell, account, names } = make({
      HasSavedKey: true,
      CheckUpdate: { available: false },
      GetStatus: { state: 'connected', email: 'user@例子.cn', key_name: '工作' },
      GetCachedKeys: [work],
    })
    await shell.start()
    expect(shell.state.screen).toBe('main')
    expect(account.state).toMatchObject({ email: 'user@例子.cn', keyName: '工作', keyText: 'cv-work', connState: 'connected' })
    expect(names()).not.toContain('FetchKeys')
    shell.stop()
  })

  it('listens to the events of the back end until stopped', async () => {
    const { shell, emit, account } = make({ HasSavedKey: true, CheckUpdate: { available: false }, GetCachedKeys: [work] })
    await shell.start()
    emit('status', { state: 'logged_out', error: '登录已过期' })
    expect(shell.state.screen).toBe('login')
    shell.stop()
    shell.show('main')
    emit('status', { state: 'logged_out', error: '再次过期' })
    expect(shell.state.screen).toBe('main')
    expect(account.state.loginError).toBe('登录已过期')
  })
})
