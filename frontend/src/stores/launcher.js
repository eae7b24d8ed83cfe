// Starting a tool in its own console: the working folder (asked once, after an explanation the
// user may switch off), then the launch. Shared by the main screen and the tools screen.

import { reactive } from 'vue'
import { errorText } from '../bridge.js'

export function createLauncher({ bridge }) {
  const state = reactive({
    launching: '',
    skipHint: false,
    hint: { open: false, toolName: '', dontAsk: false },
  })
  let hintAnswer = null

  async function loadSkipHint() {
    try {
      state.skipHint = Boolean(await bridge.GetLaunchSkipHint())
    } catch {
      // The hint stays on.
    }
  }

  function askHint(toolName) {
    state.hint = { open: true, toolName, dontAsk: false }
    return new Promise((resolve) => {
      hintAnswer = resolve
    })
  }

  // "选择文件夹" (true) or "取消" / a click outside (false).
  function answerHint(go) {
    if (!state.hint.open) return
    const dontAsk = state.hint.dontAsk
    state.hint = { open: false, toolName: '', dontAsk: false }
    const r = hintAnswer
    hintAnswer = null
    r?.({ go, dontAsk })
  }

  // Resolves {ok: true}, {ok: false, error} or {ok: false} (ended silently).
  async function launchCli(tool, toolName, knownFolder = '', { onFolder = () => {} } = {}) {
    if (state.launching) return { ok: false }
    state.launching = tool
    try {
      const folder = knownFolder || (await bridge.GetToolWorkingDir(tool))
      if (!folder) {
        if (!state.skipHint) {
          const { go, dontAsk } = await askHint(toolName)
          if (!go) return { ok: false }
          if (dontAsk) {
            state.skipHint = true
            bridge.SetLaunchSkipHint(true).catch(() => {})
          }
        }
        const picked = await bridge.PickWorkingDir(tool)
        if (!picked) return { ok: false }
        onFolder(picked)
      }
      await bridge.LaunchTool(tool)
      return { ok: true }
    } catch (err) {
      return { ok: false, error: errorText(err) }
    } finally {
      state.launching = ''
    }
  }

  return { state, loadSkipHint, answerHint, launchCli }
}
