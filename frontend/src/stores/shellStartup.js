// The shell's start-up: the first answers of the back end, the back end's events handed to the
// stores, the launch-time update check, and the session restored from the last run.

// `state`, `show`, `delay` and the session's handlers are the shell's; the rest are the stores.
export function createStartup(deps) {
  const { bridge, theme, update, toolStates, account, lines, profiles, launcher } = deps
  const { state, show, delay, refreshAnnouncements, announcementTimer, onStatus, setConnState } = deps
  const unsubscribers = []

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

  function unsubscribe() {
    for (const off of unsubscribers.splice(0)) off()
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

  return { start, unsubscribe }
}
