import { describe, expect, it } from 'vitest'
import { reactive } from 'vue'
import { createProfiles } from '../src/stores/profiles.js'
import { fakeBridge, fakeToast } from './support/fakeBridge.js'

function make(answers = {}, { confirmed = true } = {}) {
  const fake = fakeBridge({ GetProfileState: { current: { codex: 'custom:1' }, profiles: [] }, ...answers })
  const toast = fakeToast()
  const account = { state: reactive({ keys: [], features: {} }) }
  const lines = { state: reactive({ activeName: '主 API' }), loadActive: async () => fake.calls.push(['loadActive']) }
  const asked = []
  const confirm = { ask: async (question) => (asked.push(question), confirmed) }
  const profiles = createProfiles({ bridge: fake.bridge, account, lines, toast, confirm })
  return { profiles, toast, asked, ...fake }
}

const keyRow = { id: 'key:42', keyId: '42', keyName: '工作', keyText: 'cv-secret' }
const customRow = { id: 'custom:1', label: '我的配置' }

describe('the profiles store', () => {
  it('switches to a key with its id, name and text, then reloads the state and the active line', async () => {
    const { profiles, names, calls } = make()
    await profiles.select('claude-code', keyRow)
    expect(calls[0]).toEqual(['SwitchAppToKey', 'claude-code', '42', '工作', 'cv-secret'])
    expect(names().slice(1).sort()).toEqual(['GetProfileState', 'loadActive'])
    expect(profiles.state.profileState.current).toEqual({ codex: 'custom:1' })
    expect(profiles.anySwitching.value).toBe(false)
  })

  it('switches to anything else by its profile id', async () => {
    const { profiles, calls } = make()
    await profiles.select('claude-code', customRow)
    expect(calls[0]).toEqual(['SwitchAppProfile', 'claude-code', 'custom:1'])
  })

  it.each([
    ['the current profile', 'codex', customRow],
    ["the vendor's own configuration, which runs without an entry", 'claude-code', { id: 'official' }],
    ['a disabled row', 'claude-code', { ...keyRow, disabled: true }],
    ['no row', 'claude-code', null],
  ])('does nothing for %s', async (_, tool, row) => {
    const { profiles, names } = make()
    await profiles.load()
    await profiles.select(tool, row)
    expect(names()).toEqual(['GetProfileState'])
  })

  it('switches one tool at a time across both tools', async () => {
    let finish
    const { profiles, names } = make({ SwitchAppToKey: () => new Promise((r) => (finish = r)) })
    const first = profiles.select('claude-code', keyRow)
    expect(profiles.state.switching).toEqual({ 'claude-code': 'key:42' })
    await profiles.select('codex', { id: 'official' })
    finish()
    await first
    expect(names().filter((n) => n.startsWith('Switch'))).toEqual(['SwitchAppToKey'])
  })

  it('a refused switch shows its text and still reloads', async () => {
    const { profiles, toast, names } = make({ SwitchAppProfile: new Error('配置文件被占用') })
    await profiles.select('claude-code', customRow)
    expect(toast.shown).toEqual([{ text: '配置文件被占用', kind: 'danger' }])
    expect(names()).toContain('GetProfileState')
  })

  it.each([
    [true, ['RemoveCustomConfig', 'GetProfileState']],
    [false, []],
  ])('deletes a custom configuration only when confirmed (%s)', async (confirmed, want) => {
    const { profiles, asked, names } = make({}, { confirmed })
    await profiles.removeCustom(customRow)
    expect(asked[0].title).toContain('我的配置')
    expect(names()).toEqual(want)
  })

  it('ignores a profile state that is not an object', () => {
    const { profiles } = make()
    profiles.setProfileState({ current: { codex: 'official' }, profiles: [] })
    for (const bad of [null, [], 'x']) profiles.setProfileState(bad)
    expect(profiles.state.profileState.current).toEqual({ codex: 'official' })
  })
})
