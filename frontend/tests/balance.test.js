import { describe, expect, it } from 'vitest'
import { BALANCE_RETRY_MS, balanceClass, balanceNeedsAsk, balanceView } from '../src/lib/balance.js'

describe('balance', () => {
  it.each([
    [-3, 'full'],
    [0, 'full'],
    [0.01, 'critical'],
    [2, 'critical'],
    [2.01, 'warn'],
    [5, 'warn'],
    [5.01, ''],
    [88.5, ''],
    [null, ''],
    [undefined, ''],
  ])('%s is %j', (balance, cls) => {
    expect(balanceClass(balance)).toBe(cls)
  })

  it('follows the features thresholds', () => {
    const t = { prepaid_low_balance_usd: 50, prepaid_critical_balance_usd: 10 }
    expect(balanceClass(9, t)).toBe('critical')
    expect(balanceClass(30, t)).toBe('warn')
    expect(balanceClass(51, t)).toBe('')
  })

  it.each([
    [{ mode: 'prepaid', prepaid: { balance_usd: 88.5 } }, { text: '余额 ¥ 88.50', cls: '' }],
    [{ mode: 'prepaid', prepaid: { balance_usd: 1.234 } }, { text: '余额 ¥ 1.23', cls: 'critical' }],
    [{ mode: 'prepaid', prepaid: {} }, { text: '余额 —', cls: '' }],
    [{ mode: 'subscription' }, null],
    [null, null],
  ])('shows %j as %j', (summary, want) => {
    expect(balanceView(summary)).toEqual(want)
  })

  it('asks once, again after a failure only once five minutes have passed, and always when forced', () => {
    const t0 = 1_000_000
    expect(balanceNeedsAsk(undefined, t0)).toBe(true)
    expect(balanceNeedsAsk({ state: 'loading', at: t0 }, t0 + BALANCE_RETRY_MS, true)).toBe(false)
    expect(balanceNeedsAsk({ state: 'ready', at: t0 }, t0 + 10 * BALANCE_RETRY_MS)).toBe(false)
    expect(balanceNeedsAsk({ state: 'ready', at: t0 }, t0, true)).toBe(true)
    expect(balanceNeedsAsk({ state: 'error', at: t0 }, t0 + BALANCE_RETRY_MS - 1)).toBe(false)
    expect(balanceNeedsAsk({ state: 'error', at: t0 }, t0 + BALANCE_RETRY_MS)).toBe(true)
  })
})
