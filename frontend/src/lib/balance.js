// The balance shown on a key row, and how alarming it looks.

export const DEFAULT_THRESHOLDS = Object.freeze({
  warning_percent: 80,
  critical_percent: 95,
  prepaid_low_balance_usd: 5,
  prepaid_critical_balance_usd: 2,
})

function finite(value) {
  return typeof value === 'number' && Number.isFinite(value)
}

// "full" (nothing left), "critical", "warn" or "" for a comfortable balance. The thresholds are
// the features' "toast_thresholds".
export function balanceClass(balance, thresholds = DEFAULT_THRESHOLDS) {
  if (!finite(balance)) return ''
  const critical = finite(thresholds?.prepaid_critical_balance_usd)
    ? thresholds.prepaid_critical_balance_usd
    : DEFAULT_THRESHOLDS.prepaid_critical_balance_usd
  const low = finite(thresholds?.prepaid_low_balance_usd)
    ? thresholds.prepaid_low_balance_usd
    : DEFAULT_THRESHOLDS.prepaid_low_balance_usd
  if (balance <= 0) return 'full'
  if (balance <= critical) return 'critical'
  if (balance <= low) return 'warn'
  return ''
}

export function formatYuan(value) {
  return finite(value) ? `¥ ${value.toFixed(2)}` : '—'
}

// The row's balance for a usage summary; null when the summary is not a prepaid one.
export function balanceView(summary, thresholds) {
  if (!summary || summary.mode !== 'prepaid') return null
  const balance = summary.prepaid?.balance_usd
  return { text: `余额 ${formatYuan(balance)}`, cls: balanceClass(balance, thresholds) }
}

// Retry period of a failed balance question.
export const BALANCE_RETRY_MS = 5 * 60 * 1000

// Whether the cached entry for a key text must be asked again.
export function balanceNeedsAsk(entry, now, force = false) {
  if (!entry) return true
  if (entry.state === 'loading') return false
  if (force) return true
  return entry.state === 'error' && now - entry.at >= BALANCE_RETRY_MS
}
