// Re-indents a JSON text with two spaces without touching a single value: numbers, strings and
// escapes are copied exactly as written (JSON.stringify would turn 1.0 into 1 and round large
// integers), only the white space between tokens changes.

// Returns {ok: true, text} or {ok: false, error} with the parser's message.
export function formatJson(source) {
  try {
    JSON.parse(source)
  } catch (err) {
    return { ok: false, error: err instanceof Error ? err.message : String(err) }
  }
  const out = []
  let depth = 0
  const newline = () => '\n' + '  '.repeat(depth)
  let i = 0
  const n = source.length
  while (i < n) {
    const c = source[i]
    if (c === ' ' || c === '\t' || c === '\n' || c === '\r' || c === '\ufeff') {
      i++
      continue
    }
    if (c === '"') {
      let j = i + 1
      while (j < n && source[j] !== '"') j += source[j] === '\\' ? 2 : 1
      out.push(source.slice(i, j + 1))
      i = j + 1
      continue
    }
    if (c === '{' || c === '[') {
      const close = c === '{' ? '}' : ']'
      let j = i + 1
      while (j < n && /\s/.test(source[j])) j++
      if (source[j] === close) {
        out.push(c + close)
        i = j + 1
        continue
      }
      depth++
      out.push(c + newline())
      i++
      continue
    }
    if (c === '}' || c === ']') {
      depth--
      out.push(newline() + c)
      i++
      continue
    }
    if (c === ',') {
      out.push(',' + newline())
      i++
      continue
    }
    if (c === ':') {
      out.push(': ')
      i++
      continue
    }
    // A number or a literal: copied up to the next structural character or white space.
    let j = i
    while (j < n && !/[\s,:{}[\]"]/.test(source[j])) j++
    out.push(source.slice(i, j))
    i = j
  }
  return { ok: true, text: out.join('') + '\n' }
}
