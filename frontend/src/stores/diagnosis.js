// The diagnosis screen's state: the report the back end judged (already redacted), the project
// folder picked for it, the tool the screen was opened for, and the one-click fixes.

import { reactive } from 'vue'
import { errorText } from '../bridge.js'
import { TOAST_MS } from './toast.js'

export function createDiagnosis({ bridge, toast, clipboard }) {
  const state = reactive({
    loading: false,
    report: null,
    error: '',
    folder: '',
    focus: '', // the tool whose card opened the screen; empty from settings
    fixing: '', // "tool:action" of the fix that runs
    copying: false,
  })
  let seq = 0

  async function load() {
    const id = ++seq
    state.loading = true
    state.error = ''
    try {
      const report = await bridge.GetDiagnosis(state.folder)
      if (id === seq) state.report = report
    } catch (err) {
      if (id === seq) state.error = errorText(err) || '诊断失败'
    } finally {
      if (id === seq) state.loading = false
    }
  }

  function open(focus = '') {
    state.focus = focus
    state.report = null
    return load()
  }

  async function pickFolder() {
    try {
      const folder = await bridge.PickDiagnosisFolder()
      if (!folder) return
      state.folder = folder
      await load()
    } catch (err) {
      toast.show(`选择文件夹失败: ${errorText(err)}`, { kind: 'danger', duration: TOAST_MS.failure })
    }
  }

  function clearFolder() {
    state.folder = ''
    return load()
  }

  async function fix(tool, action) {
    if (state.fixing) return
    state.fixing = `${tool}:${action}`
    try {
      const message = await bridge.ApplyDiagnosisFix(tool, action)
      toast.show(message || '已修复', { kind: 'warn', duration: TOAST_MS.normal })
      await load()
    } catch (err) {
      toast.show(`修复失败: ${errorText(err)}`, { kind: 'danger', duration: TOAST_MS.failure })
    } finally {
      state.fixing = ''
    }
  }

  async function copyReport() {
    if (state.copying) return
    state.copying = true
    try {
      const text = await bridge.GetDiagnosisReport(state.folder)
      await clipboard(text)
      toast.show('诊断信息已复制。其中的密钥、令牌和密码都已隐去，可以放心发给客服。', { kind: 'warn', duration: TOAST_MS.normal })
    } catch (err) {
      toast.show(`复制诊断信息失败: ${errorText(err)}`, { kind: 'danger', duration: TOAST_MS.failure })
    } finally {
      state.copying = false
    }
  }

  return { state, open, load, pickFolder, clearFolder, fix, copyReport }
}
