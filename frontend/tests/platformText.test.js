import { describe, expect, it } from 'vitest'
import { copyLabel, noKeysText, terminalGuide } from '../src/lib/platformText.js'

describe('terminalGuide', () => {
  it('names Windows terminals only on Windows (and before the platform is known)', () => {
    for (const p of ['windows', '']) {
      expect(terminalGuide(p)).toContain('PowerShell')
    }
    const linux = terminalGuide('linux')
    expect(linux).not.toMatch(/PowerShell|Windows/)
    expect(linux).toContain('GNOME 终端')
    expect(linux).toContain('先 cd 到项目目录')
  })
})

describe('noKeysText', () => {
  it.each([
    [[], '暂无可用密钥', '请先在网页端购买订阅并创建 API 密钥', '前往创建'],
    [null, '暂无可用密钥', '请先在网页端购买订阅并创建 API 密钥', '前往创建'],
    [
      [
        { id: '1', status: 'disabled' },
        { id: '2', status: 'expired' },
      ],
      '密钥都已停用',
      '账号里的 2 把 API 密钥都已停用，请在网页端启用后刷新',
      '前往启用',
    ],
    // One usable key among disabled ones is not this screen's case; the creation text stays.
    [[{ id: '1', status: 'disabled' }, { id: '2', status: 'active' }], '暂无可用密钥', '请先在网页端购买订阅并创建 API 密钥', '前往创建'],
  ])('%j', (keys, title, text, action) => {
    expect(noKeysText(keys)).toMatchObject({ title, text, action })
  })
})

describe('copyLabel', () => {
  it('says copied only after a copy that succeeded', () => {
    expect(copyLabel('ok')).toBe('已复制')
    expect(copyLabel('failed')).toBe('复制失败')
    expect(copyLabel('')).toBe('复制')
  })
})
