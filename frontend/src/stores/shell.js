// The page's frame: which screen is shown, and the main and settings screens' actions. It is made
// of parts: the start-up sequence and the back end's events (shellStartup.js), the account's
// status, sign-in and sign-out (shellSession.js) and the timers (shellTimers.js); the other stores
// hold their own parts of the page state, and this one ties them together.

import { reactive, watch } from 'vue'
import { errorText } from '../bridge.js'
import { createSession } from './shellSession.js'
import { createStartup } from './shellStartup.js'
import { createAccountPoll, createAnnouncementTimer, pollDelay } from './shellTimers.js'
import { TOAST_MS } from './toast.js'

export { pollDelay }

export function createShell(deps) {
  const { bridge, toast, confirm, theme, update, toolStates, account, lines, profiles, launcher } = deps
  const setTimer = deps.setTimer ?? globalThis.setTimeout
  const clearTimer = deps.clearTimer ?? globalThis.clearTimeout
  const random = deps.random ?? Math.random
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

  let stopped = false
  const isStopped = () => stopped

  const delay = (ms) => new Promise((resolve) => setTimer(resolve, ms))

  function show(screen) {
    state.screen = screen
  }

  function refreshAnnouncements() {
    bridge.RefreshAnnouncements().catch(() => {})
  }

  const isHidden = () => doc?.visibilityState === 'hidden'
  const timers = { setTimer, clearTimer, random, isStopped, isHidden }
  const accountPoll = createAccountPoll({ bridge, account, ...timers })
  const announcementTimer = createAnnouncementTimer({ account, refresh: refreshAnnouncements, ...timers })
  // Shown again: what came due while the window was hidden runs now.
  function onVisibilityChange() {
    if (stopped || isHidden()) return
    accountPoll.resume()
    announcementTimer.resume()
  }
  doc?.addEventListener?.('visibilitychange', onVisibilityChange)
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

  const startup = createStartup({ ...deps, state, show, delay, refreshAnnouncements, announcementTimer, onStatus, setConnState })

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
    doc?.removeEventListener?.('visibilitychange', onVisibilityChange)
    update.stop()
    theme.stop()
    startup.unsubscribe()
  }

  return {
    state,
    show,
    start: startup.start,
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
