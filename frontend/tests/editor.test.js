import { describe, expect, it } from 'vitest'
import { createEditor } from '../src/stores/editor.js'
import { fakeBridge, settle } from './support/fakeBridge.js'

const templates = [
  { path: '~/.claude/settings.json', language: 'json', template: '{"env": {}}' },
  { path: '~/.claude/其他.json', language: 'json', template: '{}' },
]

function make(answers = {}) {
  const fake = fakeBridge({ GetCustomConfigTemplates: templates, ...answers })
  const saved = []
  const editor = createEditor({ bridge: fake.bridge, onSaved: (id) => saved.push(id ?? null) })
  return { editor, saved, ...fake }
}

async function opened(answers, options) {
  const made = make(answers)
  made.editor.open(options)
  await settle()
  return made
}

describe('the configuration editor', () => {
  it('opens a new configuration on the templates in the wide window', async () => {
    const { editor, names } = await opened({}, { mode: 'add', tool: 'claude-code' })
    expect(names()).toEqual(['EnterWideMode', 'GetCustomConfigTemplates'])
    expect(editor.state).toMatchObject({ open: true, loading: false, name: '', error: '' })
    expect(editor.state.tabs.map((t) => [t.path, t.text])).toEqual([
      ['~/.claude/settings.json', '{"env": {}}'],
      ['~/.claude/其他.json', '{}'],
    ])
    // Without a name nothing can be saved.
    expect(editor.canSave.value).toBe(false)
  })

  it('opens a stored configuration with its own texts where it has them and the templates elsewhere', async () => {
    const detail = { name: '我的配置', files: { '~/.claude/settings.json': '{"env": {"A": "1"}}' } }
    const { editor, calls } = await opened({ GetCustomConfig: detail }, { mode: 'edit', tool: 'claude-code', id: 'custom:1', label: '旧名' })
    expect(calls.at(-1)).toEqual(['GetCustomConfig', 'custom:1'])
    expect(editor.state.name).toBe('我的配置')
    expect(editor.state.tabs.map((t) => t.text)).toEqual(['{"env": {"A": "1"}}', '{}'])
    expect(editor.canSave.value).toBe(true)
  })

  it('opens a key profile on the file as the back end shows it, with the marks of each line', async () => {
    const cfg = { name: '工作', files: [{ path: '~/.codex/config.toml', language: 'toml', text: 'model = "x"\n', managed: ['model'], yours: ['a'] }] }
    const { editor, calls } = await opened({ GetKeyProfileConfig: cfg }, { mode: 'key', tool: 'codex', profileId: 'key:7' })
    expect(calls.at(-1)).toEqual(['GetKeyProfileConfig', 'key:7', 'codex'])
    expect(editor.state.tabs).toEqual([
      { path: '~/.codex/config.toml', language: 'toml', text: 'model = "x"\n', managed: ['model'], yours: ['a'], removed: [], disk: [] },
    ])
  })

  it('drops the answer of an earlier opening that arrives after a later one', async () => {
    let answerFirst
    const first = new Promise((resolve) => (answerFirst = resolve))
    const { editor } = make({
      GetCustomConfigTemplates: (tool) => (tool === 'claude-code' ? first : [{ path: '~/.codex/config.toml', template: 'a = 1' }]),
    })
    editor.open({ mode: 'add', tool: 'claude-code' })
    editor.open({ mode: 'add', tool: 'codex' })
    await settle()
    answerFirst(templates)
    await settle()
    expect(editor.state.tool).toBe('codex')
    expect(editor.state.tabs.map((t) => t.path)).toEqual(['~/.codex/config.toml'])
  })

  it('shows why the configuration could not be read', async () => {
    const { editor } = await opened({ GetCustomConfigTemplates: new Error('暂只支持 Claude Code 和 Codex') }, { mode: 'add', tool: 'x' })
    expect(editor.state).toMatchObject({ error: '暂只支持 Claude Code 和 Codex', loading: false })
  })

  it('adds a new configuration after checking it, closes, and reports its id', async () => {
    const { editor, calls, saved } = await opened({ AddCustomConfig: 'custom:9' }, { mode: 'add', tool: 'claude-code' })
    editor.state.name = '  新配置 '
    await editor.save()
    const files = { '~/.claude/settings.json': '{"env": {}}', '~/.claude/其他.json': '{}' }
    expect(calls.slice(2)).toEqual([
      ['ValidateCustomConfig', 'claude-code', files],
      ['AddCustomConfig', 'claude-code', '新配置', files, '', ''],
      ['ExitWideMode'],
    ])
    expect(saved).toEqual(['custom:9'])
    expect(editor.state.open).toBe(false)
  })

  it('keeps the editor open with the error when the check refuses', async () => {
    const { editor, names, saved } = await opened({ ValidateCustomConfig: new Error('settings.json 不是合法的 JSON') }, { mode: 'add', tool: 'claude-code' })
    editor.state.name = '新配置'
    await editor.save()
    expect(names()).not.toContain('AddCustomConfig')
    expect(editor.state).toMatchObject({ open: true, saving: false, error: 'settings.json 不是合法的 JSON' })
    expect(saved).toEqual([])
  })

  it('shows the remarks of a key profile save and reports it only once they are acknowledged', async () => {
    const cfg = { name: '工作', files: [{ path: '~/.codex/config.toml', text: 'a = 1\n' }] }
    const result = { ignored: [{ path: '~/.codex/config.toml', key: 'model_provider' }], rename_error: '' }
    const { editor, saved } = await opened({ GetKeyProfileConfig: cfg, SaveKeyProfileConfig: result }, { mode: 'key', tool: 'codex', profileId: 'key:7' })
    await editor.save()
    expect(editor.state.remarks).toEqual({ renameError: '', ignored: result.ignored })
    // The remarks must be read: closing is refused meanwhile.
    expect(editor.close()).toBe(false)
    expect(saved).toEqual([])
    editor.acknowledge()
    expect(saved).toEqual([null])
    expect(editor.state.open).toBe(false)
  })

  it('formats the current tab, or says why it cannot', async () => {
    const { editor } = await opened({}, { mode: 'add', tool: 'claude-code' })
    editor.state.tabs[0].text = '{"a":1}'
    editor.format()
    expect(editor.state.tabs[0].text).toBe('{\n  "a": 1\n}\n')
    editor.state.tabs[0].text = '{"a":'
    editor.format()
    expect(editor.state.tabs[0].text).toBe('{"a":')
    expect(editor.state.error).toMatch(/^无法格式化：~\/\.claude\/settings\.json 目前不是合法的 JSON/)
  })
})
