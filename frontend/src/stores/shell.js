// The page's frame: which screen is shown, the start-up sequence, and the main and settings
// screens' actions. It is made of parts: the account's status, sign-in and sign-out
// (shellSession.js) and the timers (shellTimers.js); the other stores hold their own parts of the
// page state, and this one ties them together.

import { reactive, watch } from 'vue'
import { errorText } from '../bridge.js'
import { createSession } from './shellSession.js'
import { createAccountPoll, createAnnouncementTimer, pollDelay } from './shellTimers.js'
import { TOAST_MS } from './toast.js'

export { pollDelay }

export function createShell(deps) {
  const { bridge, toast, confirm, theme, update, toolStates, account, lines, profiles, launcher } = deps
  const setTimer = deps.setTimer ?? globalThis.setTimeout
  const clearTimer = deps.clearTimer ?? globalThis.clearTimeout
  const random = deps.random ?? Math.random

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
  let stopped = false
  const isStopped = () => stopped

  const delay = (ms) => new Promise((resolve) => setTimer(resolve, ms))

  function show(screen) {
    state.screen = screen
  }

  function refreshAnnouncements() {
    bridge.RefreshAnnouncements().catch(() => {})
  }

  const timers = { setTimer, clearTimer, random, isStopped }
  const accountPoll = createAccountPoll({ bridge, account, ...timers })
  const announcementTimer = createAnnouncementTimer({ account, refresh: refreshAnnouncements, ...timers })
  const session = createSession({
    bridge,
    toast,
    confirm,
    account,
    toolStates,
    profiles,
    state,
    show,
    refreshAnnouncements,
    accountPoll,
    announcementTimer,
  })
  const { setConnState, onStatus, selectKey, login, logout, refreshNoKeys } = session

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
        announcementTimer.start()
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
    accountPoll.stop()
    announcementTimer.stop()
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
