import { describe, expect, it } from 'vitest'
import {
  autoRowSubtitle,
  bucketTooltip,
  lastSwitchPiece,
  latencyText,
  preferenceMessage,
  reprobeMessage,
  switchedMessage,
  tooltipAlign,
  whenText,
} from '../src/lib/lineTexts.js'

process.env.TZ = 'Asia/Shanghai'

const now = Date.UTC(2025, 0, 10, 12, 0, 0)
const sec = (ms) => ms / 1000

describe('when', () => {
  it.each([
    [0, '刚刚'],
    [29_000, '刚刚'],
    [31_000, '1 分钟前'],
    [59 * 60_000, '59 分钟前'],
    [60 * 60_000, '1 小时前'],
    [89 * 60_000, '1 小时前'],
    [91 * 60_000, '2 小时前'],
    [23 * 3600_000 + 29 * 60_000, '23 小时前'],
    [23 * 3600_000 + 31 * 60_000, '1 天前'],
    [60 * 3600_000, '3 天前'],
    [-120_000, '刚刚'],
  ])('%d ms ago is %s', (ago, want) => {
    expect(whenText(sec(now - ago), now)).toBe(want)
  })
})

describe('automatic row', () => {
  const options = [
    { url: 'https://a', name: '主 API' },
    { url: 'https://b', name: '备用 API 1' },
  ]
  const health = { last_switch: { at: sec(now - 5 * 60_000), from: 'https://a', to: 'https://b' } }

  it('names the line it came from when the switch led to the active line', () => {
    const piece = lastSwitchPiece(health, { pinned: '', activeURL: 'https://b', options, nowMs: now })
    expect(piece).toBe(' · 5 分钟前从 主 API 切换')
    expect(autoRowSubtitle({ pinned: '', activeName: '备用 API 1', lastSwitch: piece })).toBe('当前：备用 API 1 · 5 分钟前从 主 API 切换')
  })

  it.each([
    ['pinned', { pinned: 'https://a', activeURL: 'https://b' }],
    ['another line active', { pinned: '', activeURL: 'https://a' }],
  ])('leaves the switch out when %s', (_label, ctx) => {
    expect(lastSwitchPiece(health, { ...ctx, options, nowMs: now })).toBe('')
  })

  it('calls an unknown origin 其他线路', () => {
    const h = { last_switch: { at: sec(now), from: 'https://gone', to: 'https://b' } }
    expect(lastSwitchPiece(h, { pinned: '', activeURL: 'https://b', options, nowMs: now })).toBe(' · 刚刚从 其他线路 切换')
  })

  it.each([
    [{ pinned: '', activeName: '主 API', lastSwitch: '' }, '当前：主 API'],
    [{ pinned: 'https://a', activeName: '主 API', lastSwitch: '' }, '定期测速，优先低延迟健康线路；故障时自动切换'],
    [{ pinned: '', activeName: '', lastSwitch: ' · 刚刚从 主 API 切换' }, ' · 刚刚从 主 API 切换定期测速，优先低延迟健康线路；故障时自动切换'],
  ])('subtitle %j', (input, want) => {
    expect(autoRowSubtitle(input)).toBe(want)
  })
})

describe('health bars', () => {
  const start = sec(Date.UTC(2025, 0, 10, 1, 55, 0)) // 09:55 in Shanghai

  it.each([
    [{ start, n: 4, ok: 3 }, 5, '09:55–10:00 · 4 次探测 · 3 成功'],
    [{ start, n: 0, ok: 0 }, 5, '09:55–10:00 · 无数据'],
    [{ start, n: 12, ok: 12 }, 60, '09:55–10:55 · 12 次探测 · 12 成功'],
    [{ start, n: 1 }, 0, '09:55–10:00 · 1 次探测 · 0 成功'],
  ])('tooltip of %j over %d minutes', (bucket, slot, want) => {
    expect(bucketTooltip(bucket, slot)).toBe(want)
  })

  it('keeps the tooltips of the outer quarters inside the card', () => {
    const aligns = Array.from({ length: 24 }, (_, i) => tooltipAlign(i, 24))
    expect(aligns.slice(0, 6).every((a) => a === 'start')).toBe(true)
    expect(aligns.slice(6, 18).every((a) => a === 'center')).toBe(true)
    expect(aligns.slice(18).every((a) => a === 'end')).toBe(true)
    // A quarter of 10 bars rounds up to 3.
    expect(Array.from({ length: 10 }, (_, i) => tooltipAlign(i, 10))).toEqual([
      'start', 'start', 'start', 'center', 'center', 'center', 'center', 'end', 'end', 'end',
    ])
  })

  it.each([
    [undefined, ''],
    [{ state: 'up' }, ''],
    [{ state: 'up', last_at: 1, last_ms: 123 }, '最近 123 ms'],
    [{ state: 'up', last_at: 1 }, '最近 0 ms'],
    [{ state: 'down', last_at: 1, last_ms: 5000 }, '最近探测失败'],
  ])('latency of %j', (line, want) => {
    expect(latencyText(line)).toBe(want)
  })
})

describe('line messages', () => {
  it.each([
    [
      { reason: 'latency', from_name: '主 API', to_name: '备用 API 1', from_ms: 820, to_ms: 140, claude_code: true, needs_restart: ['Codex'], can_undo: true },
      '延迟优选：已从 主 API 切到 备用 API 1（探测 820 → 140 ms）。Claude Code 配置已更新；Codex 需重启',
    ],
    [{ reason: 'latency', from_name: '主 API', to_name: '备用 API 1', to_ms: 140 }, '延迟优选：已从 主 API 切到 备用 API 1（探测 — → 140 ms）。'],
    [{ reason: 'latency', from_name: 'a', to_name: 'b' }, '延迟优选：已从 a 切到 b（探测 — → 0 ms）。'],
    [{ reason: 'failure', from_name: '主 API', to_name: '备用 API 2', claude_code: false, needs_restart: ['Codex', 'X'] }, '主 API 连续两次探测失败，已自动切到 备用 API 2。Codex、X 需重启'],
  ])('switch %j', (sw, want) => {
    expect(switchedMessage(sw)).toBe(want)
  })

  it.each([
    [{ message: '后端说' }, 'https://a', '后端说'],
    [{ name: '主 API' }, 'https://a', '已固定到主 API。工具配置已更新；Codex 已运行会话请重启'],
    [{}, 'https://a', '已固定到所选线路。工具配置已更新；Codex 已运行会话请重启'],
    [{ name: '备用 API 1' }, '', '已启用延迟优选，当前线路：备用 API 1'],
    [{ name: '' }, '', '已启用延迟优选，当前线路：等待测速'],
  ])('preference answer %j for %j', (answer, url, want) => {
    expect(preferenceMessage(answer, url)).toBe(want)
  })

  it.each([
    [{ message: 'm', changed: true, name: 'x' }, 'm'],
    [{ changed: true, name: '备用 API 2' }, '已切换到备用 API 2。工具配置已更新；Codex 已运行会话请重启'],
    [{ changed: false, name: '主 API' }, '当前线路：主 API'],
    [{ changed: false }, '当前线路：当前线路'],
  ])('reprobe answer %j', (answer, want) => {
    expect(reprobeMessage(answer)).toBe(want)
  })
})
