import { describe, expect, it } from 'vitest'
import { createLines } from '../src/stores/lines.js'
import { fakeBridge, fakeToast, settle } from './support/fakeBridge.js'

const settings = {
  options: [
    { url: 'https://a.example', name: '主 API' },
    { url: 'https://b.example', name: '备用 API 1' },
  ],
  pinned: '',
  active_url: 'https://b.example',
}

function make(answers, extra = {}) {
  const fake = fakeBridge(answers)
  const toast = fakeToast()
  const timers = []
  const lines = createLines({ bridge: fake.bridge, toast, setTimer: (fn) => timers.push(fn), ...extra })
  return { lines, toast, timers, ...fake }
}

describe('the lines store', () => {
  it('takes the active line name from the settings list', async () => {
    const { lines } = make({ GetEndpointSettings: settings })
    await lines.loadSettings()
    expect(lines.state).toMatchObject({ activeURL: 'https://b.example', activeName: '备用 API 1', pinned: '' })
  })

  it('pins a line, shows the answer and reloads the health view', async () => {
    const { lines, toast, names } = make({
      SetEndpointPreference: { name: '主 API', url: 'https://a.example' },
      GetLineHealth: { lines: [] },
    })
    await lines.choose('https://a.example')
    await settle()
    expect(lines.state).toMatchObject({ pinned: 'https://a.example', activeName: '主 API', applying: null })
    expect(names()).toEqual(['SetEndpointPreference', 'GetLineHealth'])
    expect(toast.shown).toHaveLength(1)
  })

  it('does not pin the line that is pinned already, nor while another change runs', async () => {
    let finish
    const { lines, names } = make({ SetEndpointPreference: () => new Promise((r) => (finish = r)) })
    lines.state.pinned = 'https://a.example'
    await lines.choose('https://a.example')
    const first = lines.choose('')
    await lines.choose('https://b.example')
    await lines.reprobe()
    finish({ name: '主 API' })
    await first
    expect(names().filter((n) => n !== 'GetLineHealth')).toEqual(['SetEndpointPreference'])
  })

  it('a refused pin shows the failure and reloads the settings', async () => {
    const { lines, toast, names } = make({ SetEndpointPreference: new Error('线路不可用'), GetEndpointSettings: settings })
    await lines.choose('https://a.example')
    await settle()
    expect(lines.state.pinned).toBe('')
    expect(toast.shown[0]).toMatchObject({ text: '切换线路失败', kind: 'danger' })
    expect(names()).toContain('GetEndpointSettings')
  })

  it('keeps reprobing marked for a moment after the answer', async () => {
    const { lines, timers } = make({ ReprobeEndpoints: { name: '备用 API 1' }, GetEndpointSettings: settings })
    await lines.reprobe()
    expect(lines.state.reprobing).toBe(true)
    timers.forEach((fn) => fn())
    expect(lines.state.reprobing).toBe(false)
  })

  it('drops a health answer for a span the user has left', async () => {
    let finish
    const { lines } = make({ GetLineHealth: () => new Promise((r) => (finish = r)) })
    const old = lines.loadHealth()
    lines.state.span = '24h'
    finish({ span: '2h' })
    await old
    expect(lines.state.health).toBe(null)
  })

  it.each([
    ['can be undone', true, 1],
    ['cannot be undone', false, 0],
  ])('a switch that %s shows a toast with %s actions', (_, canUndo, actions) => {
    const { lines, toast } = make({})
    lines.onSwitched({ to_name: '备用 API 1', to_url: 'https://b.example', can_undo: canUndo })
    expect(lines.state.activeName).toBe('备用 API 1')
    expect(toast.shown[0].action ? 1 : 0).toBe(actions)
  })

  it('reloads the health view on an update only while the settings screen shows it', () => {
    let shown = false
    const { lines, names } = make({ GetLineHealth: {} }, { isSettingsShown: () => shown })
    lines.onHealthUpdated()
    shown = true
    lines.onHealthUpdated()
    expect(names()).toEqual(['GetLineHealth'])
  })
})
