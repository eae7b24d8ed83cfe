// The shell's two timers. The account poll asks for usage, features and keys about once a minute
// while the account is connected; the announcement timer refreshes the announcements about once a
// minute while a key is selected. Each round's delay is chosen anew, so that many clients do not
// ask at the same moment. A round that comes due while the window is hidden (minimised or
// covered) is put off instead of fetching for nobody to see: `resume()` runs it when the window is
// shown again, and its timer starts over from there.

// 60 seconds give or take 10, chosen anew for every round.
export function pollDelay(random = Math.random) {
  return (60 + (random() * 20 - 10)) * 1000
}

// `isStopped` tells that the page is going away: no round is armed after that. `isHidden` tells
// that the window is not shown.
export function createAccountPoll({ bridge, account, setTimer, clearTimer, random, isStopped, isHidden = () => false }) {
  let timer = null
  let polling = false
  let deferred = false

  function arm() {
    timer = setTimer(round, pollDelay(random))
  }

  async function round() {
    timer = null
    if (isStopped() || account.state.connState !== 'connected') return
    if (isHidden()) {
      deferred = true
      return
    }
    polling = true
    await Promise.allSettled([account.usageCheck(), account.loadFeatures(), bridge.FetchKeys().then(account.setKeys)])
    polling = false
    if (!isStopped() && account.state.connState === 'connected') arm()
  }

  // Arms the first round unless one is armed, running or put off.
  function start() {
    if (timer !== null || polling || deferred || isStopped()) return
    arm()
  }

  function stop() {
    if (timer !== null) clearTimer(timer)
    timer = null
    deferred = false
  }

  // The window is shown again: the round put off runs now.
  function resume() {
    if (!deferred) return
    deferred = false
    round()
  }

  return { start, stop, resume }
}

export function createAnnouncementTimer({ account, refresh, setTimer, clearTimer, random, isStopped, isHidden = () => false }) {
  let timer = null
  let on = false
  let deferred = false

  function arm() {
    timer = setTimer(round, pollDelay(random))
  }

  function round() {
    timer = null
    if (isHidden()) {
      deferred = true
      return
    }
    if (account.state.keyText) refresh()
    if (on && !isStopped()) arm()
  }

  // Starts anew: a round already armed is dropped.
  function start() {
    stop()
    on = true
    arm()
  }

  function stop() {
    on = false
    if (timer !== null) clearTimer(timer)
    timer = null
    deferred = false
  }

  // The window is shown again: the refresh put off runs now.
  function resume() {
    if (!deferred) return
    deferred = false
    if (on && !isStopped()) round()
  }

  return { start, stop, resume }
}
