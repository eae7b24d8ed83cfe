import { describe, expect, it, vi } from 'vitest'
import { createDiagnosis } from '../src/stores/diagnosis.js'

function setup(overrides = {}) {
  const bridge = {
    GetDiagnosis: vi.fn(async () => ({ sections: [], needs_attention: false })),
    GetDiagnosisReport: vi.fn(async () => 'Corvalet 诊断\n'),
    ApplyDiagnosisFix: vi.fn(async () => '已重新应用当前配置'),
    PickDiagnosisFolder: vi.fn(async () => '/home/张三/项目'),
    ...overrides,
  }
  const toast = { show: vi.fn() }
  const clipboard = vi.fn(async () => {})
  return { bridge, toast, clipboard, d: createDiagnosis({ bridge, toast, clipboard }) }
}

describe('diagnosis store', () => {
  it('loads the report for the picked folder and keeps the tool it was opened for', async () => {
    const { bridge, d } = setup()
    await d.open('codex')
    expect(d.state.focus).toBe('codex')
    expect(bridge.GetDiagnosis).toHaveBeenLastCalledWith('')
    await d.pickFolder()
    expect(d.state.folder).toBe('/home/张三/项目')
    expect(bridge.GetDiagnosis).toHaveBeenLastCalledWith('/home/张三/项目')
  })

  it('a cancelled folder picker changes nothing', async () => {
    const { bridge, d } = setup({ PickDiagnosisFolder: vi.fn(async () => '') })
    await d.pickFolder()
    expect(d.state.folder).toBe('')
    expect(bridge.GetDiagnosis).not.toHaveBeenCalled()
  })

  it('a fix shows its answer and checks again; a failed one says why', async () => {
    const { bridge, toast, d } = setup()
    await d.fix('codex', 'remove-profile-line')
    expect(bridge.ApplyDiagnosisFix).toHaveBeenCalledWith('codex', 'remove-profile-line')
    expect(toast.show).toHaveBeenLastCalledWith('已重新应用当前配置', expect.anything())
    expect(bridge.GetDiagnosis).toHaveBeenCalledTimes(1)
    bridge.ApplyDiagnosisFix.mockRejectedValueOnce(new Error('config.toml 顶层已经没有 profile 这一行'))
    await d.fix('codex', 'remove-profile-line')
    expect(toast.show).toHaveBeenLastCalledWith('修复失败: config.toml 顶层已经没有 profile 这一行', expect.objectContaining({ kind: 'danger' }))
    expect(d.state.fixing).toBe('')
  })

  it('copies the report the back end wrote', async () => {
    const { clipboard, d } = setup()
    await d.copyReport()
    expect(clipboard).toHaveBeenCalledWith('Corvalet 诊断\n')
  })

  it('a failed load keeps the error for the screen', async () => {
    const { d } = setup({ GetDiagnosis: vi.fn(async () => Promise.reject(new Error('Error: 读取失败'))) })
    await d.load()
    expect(d.state.error).toBe('读取失败')
    expect(d.state.loading).toBe(false)
  })
})
