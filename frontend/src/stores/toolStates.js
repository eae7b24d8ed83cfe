// The installed state of the tools, shared by the main screen and the tools screen. The last good
// list is kept in local storage so that the cards appear at once after a reload.

import { computed, reactive } from 'vue'
import { errorText } from '../bridge.js'
import { readEntry, removeEntry, writeEntry } from '../lib/storedEntry.js'

export const TOOL_STATES_KEY = 'corvalet-tools-states-v2'
export const EARLIER_TOOL_STATES_KEY = 'rf-tools-states-v2'
const INSTALLED = new Set(['up_to_date', 'updatable', 'unknown'])

export function isInstalled(record) {
  return Boolean(record) && INSTALLED.has(record.state)
}

function readStored(storage) {
  try {
    const text = readEntry(storage, TOOL_STATES_KEY, EARLIER_TOOL_STATES_KEY)
    if (!text) return null
    const list = JSON.parse(text)
    return Array.isArray(list) ? list : null
  } catch {
    return null
  }
}

export function createToolStates({ bridge, storage }) {
  const state = reactive({ list: [], loaded: false, refreshing: false, error: '' })
  const stored = readStored(storage)
  if (stored) {
    state.list = stored
    state.loaded = true
  }
  let running = null

  const installed = computed(() => new Set(state.list.filter(isInstalled).map((r) => r.tool)))
  const anyUpdatable = computed(() => state.list.some((r) => r.state === 'updatable'))

  function byTool(tool) {
    return state.list.find((r) => r.tool === tool) ?? null
  }

  // Concurrent callers share one call.
  function refresh() {
    if (running) return running
    state.refreshing = true
    running = (async () => {
      try {
        const list = await bridge.GetToolStates()
        if (Array.isArray(list)) {
          state.list = list
          state.error = ''
          writeEntry(storage, TOOL_STATES_KEY, JSON.stringify(list), EARLIER_TOOL_STATES_KEY)
        }
      } catch (err) {
        state.error = errorText(err)
      } finally {
        state.loaded = true
        state.refreshing = false
        running = null
      }
    })()
    return running
  }

  // Replaces the list with a version check's answer, without writing local storage.
  function replace(list) {
    if (Array.isArray(list)) state.list = list
  }

  function clear() {
    state.list = []
    state.loaded = false
    state.error = ''
    removeEntry(storage, TOOL_STATES_KEY, EARLIER_TOOL_STATES_KEY)
  }

  return { state, installed, anyUpdatable, byTool, refresh, replace, clear }
}
