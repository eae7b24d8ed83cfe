// Builds every store of the page over one bridge and hands them to the components.

import { inject } from 'vue'
import { createAccount } from './account.js'
import { createAnnouncements } from './announcements.js'
import { createConfirm } from './confirm.js'
import { createDiagnosis } from './diagnosis.js'
import { createEditor } from './editor.js'
import { createInstaller } from './installer.js'
import { createLauncher } from './launcher.js'
import { createLines } from './lines.js'
import { createProfiles } from './profiles.js'
import { createShell } from './shell.js'
import { createThemeStore } from './theme.js'
import { createToast } from './toast.js'
import { createToolStates } from './toolStates.js'
import { createUpdate } from './update.js'

const KEY = Symbol('corvalet-stores')

function safeLocalStorage(win) {
  try {
    return win.localStorage ?? null
  } catch {
    return null
  }
}

export function createStores(bridge, win = window) {
  const storage = safeLocalStorage(win)
  const timers = { setTimer: (fn, ms) => win.setTimeout(fn, ms), clearTimer: (id) => win.clearTimeout(id) }
  const toast = createToast(timers)
  const confirm = createConfirm()
  const theme = createThemeStore({ storage, matchMedia: (q) => win.matchMedia?.(q), doc: win.document })
  const update = createUpdate({ bridge, ...timers })
  const toolStates = createToolStates({ bridge, storage })
  const account = createAccount({ bridge })
  const announcements = createAnnouncements({ bridge })
  let shell = null
  const lines = createLines({ bridge, toast, ...timers, isSettingsShown: () => shell?.state.screen === 'settings' })
  const profiles = createProfiles({ bridge, account, lines, toast, confirm })
  const launcher = createLauncher({ bridge })
  const installer = createInstaller({ bridge })
  const editor = createEditor({ bridge, onSaved: () => shell?.afterEditorSave() })
  const diagnosis = createDiagnosis({ bridge, toast, clipboard: (text) => win.navigator.clipboard.writeText(text) })
  shell = createShell({ bridge, toast, confirm, theme, update, toolStates, account, lines, profiles, launcher, ...timers, doc: win.document })
  return { bridge, announcements, toast, confirm, theme, update, toolStates, account, lines, profiles, launcher, installer, editor, diagnosis, shell, KEY }
}

export function provideStores(app, stores) {
  app.provide(KEY, stores)
}

export function useStores() {
  return inject(KEY)
}
