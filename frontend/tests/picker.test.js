import { describe, expect, it } from 'vitest'
import {
  buildPickerOptions,
  currentProfileId,
  foreignKeyWarning,
  isCardShown,
  keyDestination,
  profileLabel,
  toolHint,
  toolOptions,
  TOOLS,
} from '../src/lib/picker.js'

const keys = [
  { id: '11', name: '默认密钥', key: 'cv-full-11', status: 'active' },
  { id: '12', name: '旧密钥', key: 'cv-****12', status: 'disabled' },
  { id: '', name: '无编号', key: 'cv-x', status: 'active' },
  { id: '13', name: '', key: 'cv-full-13', status: 'active' },
]
const profiles = [
  { id: 'key:11', kind: 'corvalet', app: '', name: '默认密钥', key_id: '11', key_name: '默认密钥', endpoint: 'https://api.example.cn:8443', base_url: '' },
  { id: 'key:13', kind: 'corvalet', app: '', name: '工作', key_id: '13', key_name: '工作', endpoint: 'not a url', base_url: '' },
  { id: 'custom:00000000000000aa', kind: 'custom', app: 'codex', name: '公司中转', key_id: '', key_name: '', endpoint: '', base_url: '' },
  { id: 'custom:00000000000000bb', kind: 'custom', app: 'claude-code', name: '内网', key_id: '', key_name: '', endpoint: '', base_url: '' },
  { id: 'key:99', kind: 'corvalet', app: '', name: '别人的', key_id: '99', key_name: '别人的', endpoint: '', base_url: '' },
]

describe('picker options', () => {
  it('lists the account keys in order, then custom configurations; key profiles only without keys', () => {
    const options = buildPickerOptions(keys, profiles, '主 API')
    expect(options.map((o) => o.id)).toEqual(['key:11', 'key:12', 'key:13', 'custom:00000000000000aa', 'custom:00000000000000bb'])
    expect(options[0]).toMatchObject({
      kind: 'corvalet',
      label: '默认密钥',
      disabled: false,
      destination: 'Corvalet · api.example.cn:8443',
      keyId: '11',
      keyName: '默认密钥',
      keyText: 'cv-full-11',
    })
    expect(options[1]).toMatchObject({ disabled: true, destination: '已停用 · 请在网站启用后使用' })
    // A key without a name takes its profile's name; an endpoint that is no address is shown as it is.
    expect(options[2]).toMatchObject({ label: '工作', destination: 'Corvalet · not a url' })
    expect(options[3]).toMatchObject({ kind: 'custom', app: 'codex', label: '公司中转', destination: '自定义配置 · 完整全文' })
  })

  it('builds key rows from the profiles when the account has no keys, without key text', () => {
    const options = buildPickerOptions([], profiles, '')
    const keyRows = options.filter((o) => o.kind === 'corvalet')
    expect(keyRows.map((o) => o.id)).toEqual(['key:11', 'key:13', 'key:99'])
    expect(keyRows[2]).toMatchObject({ label: '别人的', keyId: '99', keyName: '别人的', keyText: '', destination: 'Corvalet · 自动选线' })
  })

  it.each([
    ['', '主 API', 'Corvalet · 主 API'],
    ['', '', 'Corvalet · 自动选线'],
    ['https://line.example.com', '主 API', 'Corvalet · line.example.com'],
    ['::bad::', '', 'Corvalet · ::bad::'],
  ])('destination of endpoint %j with line %j', (endpoint, name, want) => {
    expect(keyDestination(endpoint, name)).toBe(want)
  })

  it('gives each tool every key row and only its own custom configurations', () => {
    const options = buildPickerOptions(keys, profiles, '')
    expect(toolOptions(options, 'codex').map((o) => o.id)).toEqual(['key:11', 'key:12', 'key:13', 'custom:00000000000000aa'])
    expect(toolOptions(options, 'claude-code').map((o) => o.id)).toEqual(['key:11', 'key:12', 'key:13', 'custom:00000000000000bb'])
  })

  it.each([
    [{}, 'official', '官方配置'],
    [{ codex: '' }, 'official', '官方配置'],
    [{ codex: 'official' }, 'official', '官方配置'],
    [{ codex: 'key:11' }, 'key:11', '默认密钥'],
    [{ codex: 'custom:00000000000000aa' }, 'custom:00000000000000aa', '公司中转'],
    [{ codex: 'key:77' }, 'key:77', '77'],
  ])('current %j is %s with badge %s', (current, id, label) => {
    const options = buildPickerOptions(keys, profiles, '')
    expect(currentProfileId({ current }, 'codex')).toBe(id)
    expect(profileLabel(id, options)).toBe(label)
  })
})

describe('foreign key warning', () => {
  it('warns when the tool runs on a key the account does not own', () => {
    const state = { current: { codex: 'key:99' }, profiles }
    expect(foreignKeyWarning(keys, state, 'codex')).toBe(
      '仍在使用「别人的」，它不属于当前登录的账号，可能是本机另一个账号留下的。在下面选一把自己的密钥即可替换它。',
    )
    expect(foreignKeyWarning(keys, { current: { codex: 'key:98' }, profiles }, 'codex')).toContain('仍在使用「key:98」')
  })

  it.each([
    ['own key', keys, { codex: 'key:11' }],
    ['a disabled own key', keys, { codex: 'key:12' }],
    ['custom configuration', keys, { codex: 'custom:00000000000000aa' }],
    ['vendor default', keys, {}],
    ['no account keys loaded', [], { codex: 'key:99' }],
  ])('is silent for %s', (_label, keyList, current) => {
    expect(foreignKeyWarning(keyList, { current, profiles }, 'codex')).toBe('')
  })
})

describe('cards', () => {
  it.each([
    [false, [], {}, true],
    [true, [], {}, false],
    [true, ['codex'], {}, true],
    [true, [], { codex: 'key:11' }, true],
    [true, [], { codex: 'official' }, false],
  ])('loaded %s installed %j current %j → shown %s', (loaded, installed, current, want) => {
    expect(isCardShown('codex', { loaded, installed: new Set(installed), profileState: { current } })).toBe(want)
  })
})

describe('toolHint', () => {
  const [claude, codex] = TOOLS
  it.each([
    ['windows', codex, '切换后请重新打开终端', 'warn'],
    ['', codex, '切换后请重新打开终端', 'warn'],
    ['linux', codex, '切换后新打开的 bash / zsh 终端即可使用', 'info'],
    ['linux', claude, '切换即时生效，无需重启', 'info'],
    ['windows', claude, '切换即时生效，无需重启', 'info'],
  ])('on %j the %s card says what is true there', (platform, tool, text, kind) => {
    expect(toolHint(tool, platform)).toEqual({ text, kind })
  })
})
