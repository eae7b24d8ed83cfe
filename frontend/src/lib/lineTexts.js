// Texts of the line panel and of the line events' toasts.

// "刚刚", "N 分钟前", "N 小时前" or "N 天前" for a Unix time in seconds.
export function whenText(atSeconds, nowMs) {
  const minutes = Math.max(0, Math.round((nowMs - atSeconds * 1000) / 60000))
  if (minutes < 1) return '刚刚'
  if (minutes < 60) return `${minutes} 分钟前`
  const hours = Math.round(minutes / 60)
  if (hours < 24) return `${hours} 小时前`
  return `${Math.round(hours / 24)} 天前`
}

function optionName(options, url) {
  return (options ?? []).find((o) => o.url === url)?.name
}

// " · 5 分钟前从 主 API 切换" when the last switch led to the active line and nothing is pinned.
export function lastSwitchPiece(health, { pinned, activeURL, options, nowMs }) {
  const sw = health?.last_switch
  if (!sw || pinned || !activeURL || sw.to !== activeURL) return ''
  const from = optionName(options, sw.from) || '其他线路'
  return ` · ${whenText(sw.at, nowMs)}从 ${from} 切换`
}

// The second line of the automatic row.
export function autoRowSubtitle({ pinned, activeName, lastSwitch }) {
  const current = !pinned && activeName ? `当前：${activeName}` : ''
  const parts = [current, lastSwitch]
  if (!current) parts.push('定期测速，优先低延迟健康线路；故障时自动切换')
  return parts.filter(Boolean).join('')
}

// The URL as the row shows it.
export function stripScheme(url) {
  return String(url ?? '').replace(/^https?:\/\//, '')
}

// "最近 123 ms", "最近探测失败", or '' when the line was never probed.
export function latencyText(line) {
  if (!line || !line.last_at) return ''
  return line.state === 'up' ? `最近 ${line.last_ms ?? 0} ms` : '最近探测失败'
}

function hhmm(date) {
  return `${String(date.getHours()).padStart(2, '0')}:${String(date.getMinutes()).padStart(2, '0')}`
}

// "09:05–09:10 · 4 次探测 · 3 成功", or "… · 无数据" for an empty bucket.
export function bucketTooltip(bucket, slotMinutes) {
  const minutes = slotMinutes > 0 ? slotMinutes : 5
  const start = new Date(bucket.start * 1000)
  const end = new Date((bucket.start + minutes * 60) * 1000)
  const span = `${hhmm(start)}–${hhmm(end)}`
  const n = bucket.n ?? 0
  return n === 0 ? `${span} · 无数据` : `${span} · ${n} 次探测 · ${bucket.ok ?? 0} 成功`
}

// Where a bar's tooltip sits so that it stays inside the card: the first quarter of the bars
// (rounded up) opens to the right, the last quarter to the left, the others are centred.
export function tooltipAlign(index, count) {
  const quarter = Math.ceil(count / 4)
  if (index < quarter) return 'start'
  if (index >= count - quarter) return 'end'
  return 'center'
}

export function spanAxisLabel(span) {
  return span === '24h' ? '24 小时前' : '2 小时前'
}

// The toast of an automatic switch ("endpoint-switched").
export function switchedMessage(sw) {
  const from = sw.from_name ?? ''
  const to = sw.to_name ?? ''
  let sentence
  if (sw.reason === 'latency') {
    const fromMs = sw.from_ms > 0 ? sw.from_ms : '—'
    const toMs = sw.to_ms || 0
    sentence = `延迟优选：已从 ${from} 切到 ${to}（探测 ${fromMs} → ${toMs} ms）。`
  } else {
    sentence = `${from} 连续两次探测失败，已自动切到 ${to}。`
  }
  const extras = []
  if (sw.claude_code === true) extras.push('Claude Code 配置已更新')
  if (Array.isArray(sw.needs_restart) && sw.needs_restart.length > 0) extras.push(`${sw.needs_restart.join('、')} 需重启`)
  return extras.length ? `${sentence}${extras.join('；')}` : sentence
}

// The toast after choosing a row.
export function preferenceMessage(answer, url) {
  if (answer?.message) return answer.message
  if (url) return `已固定到${answer?.name || '所选线路'}。工具配置已更新；Codex 已运行会话请重启`
  return `已启用延迟优选，当前线路：${answer?.name || '等待测速'}`
}

// The toast after "重新检测".
export function reprobeMessage(answer) {
  if (answer?.message) return answer.message
  const name = answer?.name || '当前线路'
  return answer?.changed ? `已切换到${name}。工具配置已更新；Codex 已运行会话请重启` : `当前线路：${name}`
}

export function undoMessage(toName) {
  return `已切回 ${toName}；2 分钟内暂停延迟优化，故障切换仍生效`
}
