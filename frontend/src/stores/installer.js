// Installing and updating a tool from the tools screen: the running-process check, the install
// call, its progress (from the answer, from "tool-progress" events, or recovered when the screen
// opens), and cancelling. Attempts are counted so that the answer of an install the user has
// cancelled or retried is ignored. A finished install that landed where new terminals do not look
// (Linux: ~/.local/bin off the PATH) leaves a hint per tool, with the line to add, until the user
// dismisses it or installs the tool again.

import { reactive } from 'vue'
import { errorText } from '../bridge.js'

const FINAL = new Set(['done', 'cancelled'])

export function createInstaller({ bridge }) {
  const state = reactive({
    installing: '', // tool shown as installing
    progress: null, // last Progress shown
    preparing: false,
    cancelling: false,
    running: { open: false, toolName: '', list: [] },
    pathHints: {}, // tool -> { note, line }
  })
  let attempt = 0
  let events = 0
  let runningAnswer = null

  function clear() {
    state.installing = ''
    state.progress = null
  }

  function dismissHint(tool) {
    if (!(tool in state.pathHints)) return
    const rest = { ...state.pathHints }
    delete rest[tool]
    state.pathHints = rest
  }

  // Keeps the PATH hint of a "done" record.
  function rememberHint(p) {
    if (p?.tool && p.phase === 'done' && p.path_line) {
      state.pathHints = { ...state.pathHints, [p.tool]: { note: p.path_note || '', line: p.path_line } }
    }
  }

  // "retry" or "cancel" from the running-process dialog.
  function answerRunning(choice) {
    if (!state.running.open) return
    state.running = { open: false, toolName: '', list: [] }
    const r = runningAnswer
    runningAnswer = null
    r?.(choice)
  }

  async function processesGone(tool, toolName) {
    for (;;) {
      let list
      try {
        list = await bridge.DetectRunningCliProcesses(tool)
      } catch {
        list = []
      }
      if (!Array.isArray(list) || list.length === 0) return true
      state.running = { open: true, toolName, list }
      const choice = await new Promise((resolve) => {
        runningAnswer = resolve
      })
      if (choice !== 'retry') return false
    }
  }

  // `record` is the tool's ToolState; `refreshed` runs after a finished install (tool states,
  // folders and flags).
  async function install(record, refreshed) {
    const tool = record?.tool
    if (!tool || state.preparing || state.cancelling) return
    const retry = state.installing === tool && state.progress?.phase === 'error'
    if (state.installing && !retry) return
    state.preparing = true
    try {
      if (record.kind === 'cli' && !(await processesGone(tool, record.name))) return
      const mine = ++attempt
      dismissHint(tool)
      state.installing = tool
      state.progress = { tool, phase: 'authorize', message: '正在准备官方安装程序…' }
      try {
        await bridge.InstallTool(tool, record.latest_version || '')
        if (mine !== attempt) return
        clear()
        // The "done" event may arrive after the answer; the final record stays until the next
        // install, so its hint is read from there as well.
        try {
          const last = await bridge.GetToolInstallProgress()
          if (mine === attempt && last?.tool === tool) rememberHint(last)
        } catch {
          // The install succeeded all the same; only the hint is missing.
        }
        await refreshed()
      } catch (err) {
        if (mine !== attempt) return
        state.progress = { tool, phase: 'error', message: errorText(err) }
      }
    } finally {
      state.preparing = false
    }
  }

  async function cancel(refreshed) {
    if (!state.installing || state.cancelling) return
    const tool = state.installing
    attempt++
    state.cancelling = true
    try {
      await bridge.CancelToolInstall(tool)
      clear()
      await refreshed()
    } catch (err) {
      state.progress = { tool, phase: 'error', message: errorText(err) }
    } finally {
      state.cancelling = false
    }
  }

  function onProgress(p, refreshed) {
    if (!p || !p.tool) return
    events++
    if (!state.installing && !FINAL.has(p.phase)) state.installing = p.tool
    if (p.tool !== state.installing) return
    state.progress = p
    rememberHint(p)
    if (FINAL.has(p.phase)) {
      clear()
      refreshed()
    }
  }

  // Shows an install that was started before the screen opened.
  async function recover(refreshed) {
    const before = events
    let p
    try {
      p = await bridge.GetToolInstallProgress()
    } catch {
      return
    }
    if (events === before && p?.tool && p.phase && !FINAL.has(p.phase)) onProgress(p, refreshed)
  }

  return { state, install, cancel, onProgress, recover, answerRunning, dismissHint }
}

// The step line of the progress block: which step is current and which are done.
export const INSTALL_STEPS = Object.freeze([
  { label: '准备', phases: ['authorize', 'download'] },
  { label: '安装', phases: ['install'] },
  { label: '检测', phases: ['verify'] },
  { label: '完成', phases: ['done'] },
])

export function stepStates(phase) {
  const current = Math.max(0, INSTALL_STEPS.findIndex((s) => s.phases.includes(phase)))
  return INSTALL_STEPS.map((s, i) => ({
    label: s.label,
    done: phase === 'done' || i < current,
    current: phase !== 'done' && i === current,
  }))
}
