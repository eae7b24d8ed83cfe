// The copy buttons of a screen: which text was copied last and whether the clipboard took it, so
// that a button says "已复制" only for a copy that happened and "复制失败" (with the command left to
// select by hand) when the clipboard refused. The word goes back to "复制" after a moment.
import { getCurrentInstance, onBeforeUnmount, ref } from 'vue'

export const COPY_FAILED_TITLE = '无法写入剪贴板，请手动选中命令复制'

// writeText: the clipboard write (a promise); empty means the browser's clipboard.
export function useCopyButtons(writeText = (text) => navigator.clipboard.writeText(text)) {
  const copied = ref({ text: '', state: '' })
  let timer = null

  async function copy(text) {
    let state = 'ok'
    try {
      await writeText(text)
    } catch {
      state = 'failed'
    }
    copied.value = { text, state }
    clearTimeout(timer)
    // A failure stays a little longer: the user has to read it and select the text instead.
    timer = setTimeout(() => (copied.value = { text: '', state: '' }), state === 'ok' ? 1500 : 3000)
  }

  // '' (not copied lately), 'ok' or 'failed', for the button of this text.
  function stateOf(text) {
    return copied.value.text === text ? copied.value.state : ''
  }

  if (getCurrentInstance()) onBeforeUnmount(() => clearTimeout(timer))
  return { copy, stateOf }
}
