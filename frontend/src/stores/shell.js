// The page's frame: which screen is shown, the start-up sequence, the reactions to the account's
// status, sign-in, key selection, sign-out, and the shell's timers (account poll, announcement
// refresh). The other stores hold their own parts of the page state; this one ties them together.

import { reactive, watch } from 'vue'
import { errorText } from '../bridge.js'
import { noKeysText } from '../lib/platformText.js'
import { TOAST_MS } from './toast.js'

// 60 seconds give or take 10, chosen anew for every round.
export function pollDelay(random = Math.random) {
  return (60 + (random() * 20 - 10)) * 1000
}

export function createShell(deps) {
  const { bridge, toast, confirm, theme, update, toolStates, account, lines, profiles, launcher } = deps
  const setTimer = deps.setTimer ?? globalThis.setTimeout
  const clearTimer = deps.clearTimer ?? globalThis.clearTimeout
  const random = deps.random ?? Math.random
  // The page's document, whose visibility pauses the background polls (none: always visible).
  const doc = deps.doc ?? null

  const state = reactive({
    screen: 'splash',
    splashStatus: '',
    version: '',
    platform: '',
    form: { email: '', password: '' },
    signingIn: false,
    refreshingKeys: false, // the nokeys screen's "已创建，刷新"
    refreshingMain: false, // the main screen's refresh button
  })

  const unsubscribers = []
  let pollTimer = null
  let polling = false
  let announceTimer = null
  let announceOn = false
  let stopped = false
  // A poll round or announcement refresh that came due while the window was hidden (minimised or
  // covered): it runs when the window is shown again instead of fetching for nobody to see.
  let pollDeferred = false
  let announceDeferred = false

  const delay = (ms) => new Promise((resolve) => setTimer(resolve, ms))

  function show(screen) {
    state.screen = screen
  }

  function refreshAnnouncements() {
    bridge.RefreshAnnouncements().catch(() => {})
  }

  // ---- account poll -------------------------------------------------------------------------

  function armPoll() {
    pollTimer = setTimer(pollRound, pollDelay(random))
  }

  function isHidden() {
    return doc?.visibilityState === 'hidden'
  }

  async function pollRound() {
    pollTimer = null
    if (stopped || account.state.connState !== 'connected') return
    if (isHidden()) {
      pollDeferred = true
      return
    }
    polling = true
    await Promise.allSettled([
      account.usageCheck(),
      account.loadFeatures(),
      bridge.FetchKeys().then(account.setKeys),
    ])
    polling = false
    if (!stopped && account.state.connState === 'connected') armPoll()
  }

  function startAccountPoll() {
    if (pollTimer !== null || polling || pollDeferred || stopped) return
    armPoll()
  }

  function stopAccountPoll() {
    if (pollTimer !== null) clearTimer(pollTimer)
    pollTimer = null
    pollDeferred = false
  }

  // ---- announcement timer -------------------------------------------------------------------

  function armAnnouncements() {
    announceTimer = setTimer(() => {
      announceTimer = null
      if (isHidden()) {
        announceDeferred = true
        return
      }
      if (account.state.keyText) refreshAnnouncements()
      if (announceOn && !stopped) armAnnouncements()
    }, pollDelay(random))
  }

  function startAnnouncementTimer() {
    stopAnnouncementTimer()
    announceOn = true
    armAnnouncements()
  }

  function stopAnnouncementTimer() {
    announceOn = false
    if (announceTimer !== null) clearTimer(announceTimer)
    announceTimer = null
    announceDeferred = false
  }

  // Shown again: what came due while hidden runs now and its timer starts over from here.
  function onVisibilityChange() {
    if (stopped || isHidden()) return
    if (pollDeferred) {
      pollDeferred = false
      pollRound()
    }
    if (announceDeferred) {
      announceDeferred = false
      if (announceOn) {
        if (account.state.keyText) refreshAnnouncements()
        armAnnouncements()
      }
    }
  }
  doc?.addEventListener?.('visibilitychange', onVisibilityChange)

  // ---- status -------------------------------------------------------------------------------

  function setConnState(next) {
    const prev = account.state.connState
    account.state.connState = next
    if (next === 'connected' && prev !== 'connected') {
      account.loadFeatures()
      account.usageCheck()
      refreshAnnouncements()
      startAccountPoll()
    }
    if (next !== 'connected') stopAccountPoll()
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

  // ---- sign-in, key selection, sign-out -----------------------------------------------------

  // The key a sign-in starts with: the first in the site's order that can be used. A disabled
  // key cannot be selected, so taking it would turn away a user who has working keys after it;
  // an account whose keys are all disabled has none to use, as if it had none.
  function firstUsableKey(keys) {
    return keys.find((k) => k?.status === 'active') ?? null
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
    startAnnouncementTimer()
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
      if (!Array.isArray(keys) || keys.length === 0) {
        show('nokeys')
        return
      }
      const first = firstUsableKey(keys)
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
    stopAnnouncementTimer()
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

  // Opens a page of the service's site in the user's browser.
  async function openSite(path, failurePrefix) {
    try {
      const base = await bridge.GetServerURL()
      await bridge.OpenURL(`${base}${path}`)
    } catch (err) {
      toast.show(`${failurePrefix}${errorText(err)}`, { kind: 'danger' })
    }
  }

  // ---- main screen and settings -------------------------------------------------------------

  async function refreshMain() {
    if (state.refreshingMain) return
    state.refreshingMain = true
    try {
      const [keys] = await Promise.all([bridge.FetchKeys(), toolStates.refresh()])
      account.setKeys(keys)
    } catch (err) {
      toast.failure('刷新 Key 列表失败', err)
    } finally {
      state.refreshingMain = false
      profiles.loadBalances(true)
    }
  }

  async function openSettings() {
    try {
      account.setKeys(await bridge.GetCachedKeys())
    } catch {
      account.setKeys([])
    }
    show('settings')
    lines.loadSettings()
    lines.loadHealth()
    bridge.LineHealthViewed().catch(() => {})
    update.check()
    bridge.FetchKeys().then(account.setKeys, () => {})
  }

  // After the editor reports a save: the lists it may have changed are loaded again.
  function afterEditorSave() {
    refreshMain()
    profiles.load()
  }

  async function launchFromMain(tool, toolName) {
    const result = await launcher.launchCli(tool, toolName)
    if (result.ok) show('sessions')
    else if (result.error !== undefined) toast.show(`启动失败: ${result.error}`, { kind: 'danger', duration: TOAST_MS.failure })
  }

  // ---- start and stop -----------------------------------------------------------------------

  function subscribe() {
    unsubscribers.push(
      bridge.on('status', onStatus),
      bridge.on('tool-progress', (p) => {
        if (p && p.phase === 'done') toolStates.refresh()
      }),
      bridge.on('profiles-updated', (p) => {
        if (p && typeof p === 'object') profiles.setProfileState(p)
      }),
      bridge.on('line-health-updated', () => lines.onHealthUpdated()),
      bridge.on('line-routing-warning', (p) => lines.onRoutingWarning(p)),
      bridge.on('endpoint-switched', (p) => lines.onSwitched(p)),
    )
  }

  async function restoreSession() {
    state.splashStatus = '恢复会话...'
    try {
      const saved = await bridge.HasSavedKey()
      if (!saved) {
        state.splashStatus = '准备就绪'
        await delay(800)
        show('login')
        return
      }
      const status = await bridge.GetStatus()
      account.state.email = status?.email ?? ''
      account.state.keyName = status?.key_name ?? ''
      let keys = await bridge.GetCachedKeys()
      if (!Array.isArray(keys) || keys.length === 0) keys = await bridge.FetchKeys()
      account.setKeys(keys)
      if (account.state.keyText) {
        startAnnouncementTimer()
        toolStates.refresh()
      }
      setConnState(status?.state || 'idle')
      show('main')
    } catch {
      await delay(500)
      show('login')
    }
  }

  async function start() {
    bridge.GetVersion().then(
      (v) => {
        state.version = v ?? ''
      },
      () => {},
    )
    theme.start()
    subscribe()
    profiles.load()
    lines.loadActive()
    launcher.loadSkipHint()
    bridge.GetPlatform().then(
      (p) => {
        state.platform = p ?? ''
      },
      () => {},
    )
    account.loadFeatures()
    refreshAnnouncements()

    state.splashStatus = '检查更新...'
    await update.check({ prefetch: false })
    update.schedule()
    if (update.state.available) {
      bridge.ShouldAutoUpdateOnLaunch(update.state.version).catch(() => {})
      update.startPrefetch()
    }
    await restoreSession()
  }

  // The usage is asked again whenever the selected key changes to another key.
  watch(
    () => account.state.keyText,
    (text, old) => {
      if (text && text !== old) account.usageCheck()
    },
  )
  // Balances follow the rows: a new key row gets its balance asked once.
  watch(
    () => profiles.options.value.map((o) => o.keyText).join('\n'),
    () => profiles.loadBalances(),
  )

  function stop() {
    stopped = true
    stopAccountPoll()
    stopAnnouncementTimer()
    doc?.removeEventListener?.('visibilitychange', onVisibilityChange)
    update.stop()
    theme.stop()
    for (const off of unsubscribers.splice(0)) off()
  }

  return {
    state,
    show,
    start,
    stop,
    login,
    logout,
    selectKey,
    refreshNoKeys,
    openSite,
    refreshMain,
    openSettings,
    afterEditorSave,
    launchFromMain,
    onStatus,
  }
}
