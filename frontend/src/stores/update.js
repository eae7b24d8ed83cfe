// The client's own update as the page follows it: checking, an available version with its
// changelog, the background download (prefetch), the explicit download and the restart.
//
// `install` says how this client takes the new version: '' (the setup program), 'package' (Linux:
// the package is installed with the administrator's password, then the client restarts) or
// 'manual' (Linux, not run from the package: nothing can be downloaded here, only where the
// package lies is shown).

import { computed, reactive } from 'vue'
import { errorText } from '../bridge.js'

const CHECK_FAILED = '检查更新失败'
const DOWNLOAD_FAILED = '下载更新失败'
const INSTALL_FAILED = '安装更新失败'

// Period of the background check: 20 minutes plus up to 20 more, chosen anew each time.
export function updateCheckDelay(random = Math.random) {
  return (20 + random() * 20) * 60 * 1000
}

export function createUpdate({ bridge, setTimer = globalThis.setTimeout, clearTimer = globalThis.clearTimeout, random = Math.random }) {
  const state = reactive({
    checking: false,
    available: false,
    version: '',
    changelog: '',
    error: '',
    downloading: false,
    ready: false,
    prefetchedVersion: '',
    prefetching: false,
    install: '',
    downloadURL: '',
    // The restart's failure (for a package: the message with the command to run by hand).
    installError: '',
    restarting: false,
  })
  const prefetched = computed(() => state.prefetchedVersion !== '' && state.prefetchedVersion === state.version)
  let timer = null

  function apply(info, { prefetch }) {
    if (info?.error) {
      state.error = String(info.error)
      return
    }
    if (!info?.available) {
      if (!state.ready) state.available = false
      return
    }
    state.available = true
    state.version = info.version ?? ''
    state.changelog = info.changelog ?? ''
    state.install = info.install ?? ''
    state.downloadURL = info.download_url ?? ''
    if (prefetch && state.install !== 'manual') startPrefetch()
  }

  // `prefetch` false: the first check at start-up, which starts no download on its own.
  async function check({ prefetch = true } = {}) {
    state.checking = true
    state.error = ''
    try {
      apply(await bridge.CheckUpdate(), { prefetch })
    } catch {
      state.error = CHECK_FAILED
    } finally {
      state.checking = false
    }
  }

  async function startPrefetch() {
    if (state.prefetching || prefetched.value || state.ready || state.downloading) return
    state.prefetching = true
    try {
      const answer = await bridge.PrefetchUpdate()
      if (answer?.ready && answer.version) state.prefetchedVersion = answer.version
    } catch {
      // A background download that fails is tried again by the next check.
    } finally {
      state.prefetching = false
    }
  }

  async function downloadAndApply() {
    if (state.downloading || state.ready) return
    state.downloading = true
    try {
      const answer = await bridge.DownloadAndApplyUpdate()
      if (answer?.success) {
        state.ready = true
        if (answer.version) state.version = answer.version
      } else {
        state.error = answer?.message || DOWNLOAD_FAILED
      }
    } catch {
      state.error = DOWNLOAD_FAILED
    } finally {
      state.downloading = false
    }
  }

  // The window stays when the restart fails; its message is shown and the user can try again.
  async function restart() {
    if (state.restarting) return
    state.restarting = true
    state.installError = ''
    try {
      await bridge.QuitForUpdate()
    } catch (err) {
      state.installError = errorText(err) || INSTALL_FAILED
    } finally {
      state.restarting = false
    }
  }

  async function openDownload() {
    if (!state.downloadURL) return
    try {
      await bridge.OpenURL(state.downloadURL)
    } catch (err) {
      state.error = errorText(err)
    }
  }

  async function installNow() {
    await downloadAndApply()
    if (state.ready) await restart()
  }

  // The periodic check: applied only when it brings no error, silent otherwise.
  async function backgroundCheck() {
    if (state.checking || state.downloading) return
    state.checking = true
    try {
      const info = await bridge.CheckUpdate()
      if (!info?.error) apply(info, { prefetch: true })
    } catch {
      // Background: ignored.
    } finally {
      state.checking = false
    }
  }

  function schedule() {
    stop()
    timer = setTimer(async () => {
      timer = null
      await backgroundCheck()
      schedule()
    }, updateCheckDelay(random))
  }

  function stop() {
    if (timer !== null) clearTimer(timer)
    timer = null
  }

  return { state, prefetched, check, startPrefetch, downloadAndApply, restart, installNow, openDownload, schedule, stop }
}
