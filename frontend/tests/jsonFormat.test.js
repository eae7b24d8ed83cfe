import { describe, expect, it } from 'vitest'
import { formatJson } from '../src/lib/jsonFormat.js'

describe('JSON formatting', () => {
  it('re-indents with two spaces and a final line feed, keeping every value as written', () => {
    const source = '{"a":1.0,"big":12345678901234567890,"s":"x\\"y\\u4e2d","e":1E5,"arr":[ ],"obj":{},"n":[true,null,{"k":"v"}]}'
    const { ok, text } = formatJson(source)
    expect(ok).toBe(true)
    expect(text).toBe(
      [
        '{',
        '  "a": 1.0,',
        '  "big": 12345678901234567890,',
        '  "s": "x\\"y\\u4e2d",',
        '  "e": 1E5,',
        '  "arr": [],',
        '  "obj": {},',
        '  "n": [',
        '    true,',
        '    null,',
        '    {',
        '      "k": "v"',
        '    }',
        '  ]',
        '}',
        '',
      ].join('\n'),
    )
    expect(JSON.parse(text)).toEqual(JSON.parse(source))
  })

  it('keeps strings with structural characters and white space intact', () => {
    const { text } = formatJson('{"cmd": "a, b: {c} [d]  e\\\\"}')
    expect(text).toBe('{\n  "cmd": "a, b: {c} [d]  e\\\\"\n}\n')
  })

  it('is stable on its own output', () => {
    const once = formatJson('{\n    "env": {"A": "1"}\n}').text
    expect(formatJson(once).text).toBe(once)
  })

  it('reports the parser message for invalid JSON', () => {
    const result = formatJson('{"a": 1,}')
    expect(result.ok).toBe(false)
    expect(result.error).toMatch(/JSON/)
  })
})
