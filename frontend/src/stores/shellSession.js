// The shell's part that follows the account: the reactions to its status events, sign-in with the
// choice of the first usable key, key selection, sign-out, and the no-keys screen's refresh.

import { errorText } from '../bridge.js'
import { noKeysText } from '../lib/platformText.js'

// The key a sign-in starts with: the first in the site's order that can be used. A disabled key
// cannot be selected, so taking it would turn away a user who has working keys after it; an
// account whose keys are all disabled has none to use, as if it had none.
export function firstUsableKey(keys) {
  return keys.find((k) => k?.status === 'active') ?? null
}

// `state` and `show` are the shell's; `accountPoll` and `announcementTimer` its timers.
export function createSession(deps) {
  const { bridge, toast, confirm, account, toolStates, profiles, state, show, refreshAnnouncements } = deps
  const { accountPoll, announcementTimer } = deps

  function setConnState(next) {
    const prev = account.state.connState
    account.state.connState = next
    if (next === 'connected' && prev !== 'connected') {
      account.loadFeatures()
      account.usageCheck()
      refreshAnnouncements()
      accountPoll.start()
    }
    if (next !== 'connected') accountPoll.stop()
  }

  function onStatus(payload) {
    if (!payload || typeof payload !== 'object' || Object.keys(payload).length === 0) return
    const next = payload.state || 'idle'
    account.state.errorMessage = payload.error ?? ''
    account.state.substatus = payload.substatus ?? ''
    if (payload.email) account.state.email = payload.email
    if (payload.key_name) {
      account.state.keyName = payload.key_name
      const text = account.keyTextByName(payload.key_name)
      if (text) account.state.keyText = text
    }
    if (next === 'logged_out') {
      account.clearSession()
      account.state.loginError = payload.error ?? ''
      account.state.errorMessage = ''
      show('login')
      setConnState('idle')
      return
    }
    setConnState(next)
  }

  async function selectKey(key) {
    try {
      await bridge.SelectKey(key.key ?? '', key.name ?? '')
    } catch (err) {
      account.state.loginError = errorText(err)
      show('login')
      return false
    }
    account.state.keyName = key.name ?? ''
    account.state.keyText = key.key ?? ''
    state.form.email = ''
    state.form.password = ''
    refreshAnnouncements()
    announcementTimer.start()
    toolStates.refresh()
    account.reloadKeyList()
    // The key profiles follow the signed-in account's keys.
    profiles.load()
    show('main')
    return true
  }

  async function login() {
    const { email, password } = state.form
    if (!email || !password || state.signingIn) return
    state.signingIn = true
    account.state.loginError = ''
    try {
      const keys = await bridge.Login(email, password)
      account.state.email = email
      // The no-keys screen tells an account without keys from one whose keys are all disabled.
      account.setKeys(Array.isArray(keys) ? keys : [])
      const first = Array.isArray(keys) ? firstUsableKey(keys) : null
      if (!first) {
        show('nokeys')
        return
      }
      await selectKey(first)
    } catch (err) {
      account.state.loginError = errorText(err)
    } finally {
      state.signingIn = false
    }
  }

  async function logout() {
    const yes = await confirm.ask({
      title: '退出登录？',
      body: '您将被注销，需要重新输入账号密码才能再次登录。',
      confirmLabel: '退出',
      color: 'warning',
    })
    if (!yes) return
    try {
      await bridge.Logout()
    } catch (err) {
      // The screen stays, but the user must learn that the sign-out did not complete.
      toast.show(`退出登录失败：${errorText(err)}`, { kind: 'danger' })
      return
    }
    account.clearSession()
    toolStates.clear()
    announcementTimer.stop()
    setConnState('idle')
    show('login')
  }

  async function refreshNoKeys() {
    if (state.refreshingKeys) return
    state.refreshingKeys = true
    try {
      const keys = await bridge.FetchKeys()
      const first = Array.isArray(keys) ? firstUsableKey(keys) : null
      if (Array.isArray(keys)) account.setKeys(keys)
      if (first) {
        await selectKey(first)
      } else {
        toast.show(noKeysText(keys).stillNone, { kind: 'warn' })
      }
    } catch (err) {
      toast.show(`刷新密钥失败：${errorText(err)}`, { kind: 'danger' })
    } finally {
      state.refreshingKeys = false
    }
  }

  return { setConnState, onStatus, selectKey, login, logout, refreshNoKeys }
}
