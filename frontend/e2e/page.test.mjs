// The page end to end: real Chromium on the page that corvalet-devhost serves, against the
// stand-in service, one private home per test. Every test fails on a request to another origin
// and on any error in the console; every screen is photographed in both themes at the window's
// first and minimum sizes (artefacts in CORVALET_ARTIFACTS).
//
// CORVALET_DEVHOST, CORVALET_SIM, CORVALET_TOOL_STANDIN: the programs (ctest sets them).

import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { chmod, mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { launchBrowser } from './support/browser.mjs'
import { assertClean, call, CLAUDE_ORIGINAL, CODEX_ORIGINAL, load, openClient, read } from './support/client.mjs'
import { simControl, startSim, stopProcess } from './support/processes.mjs'
import { captureScreen } from './support/screens.mjs'

const ARTIFACTS = process.env.CORVALET_ARTIFACTS || path.join(tmpdir(), 'corvalet-browser-artifacts')
const WAIT = { timeout: 20_000 }

let workDir
let sim
let browser
let demoKeys // name → {id, key}

before(async () => {
  for (const v of ['CORVALET_DEVHOST', 'CORVALET_SIM', 'CORVALET_TOOL_STANDIN']) assert.ok(process.env[v], `${v} must be set`)
  workDir = await mkdtemp(path.join(tmpdir(), 'corvalet-页面-'))
  sim = await startSim(process.env.CORVALET_SIM, path.join(workDir, 'sim-ca.pem'))
  // The primary line answers its probes fastest, so the client keeps it unless a test breaks it.
  for (const line of [1, 2]) await simControl(sim, 'POST', '/faults', { line, path: '/v1/models', kind: 'latency', delay_ms: 250 })
  const state = await simControl(sim, 'GET', '/state')
  const demo = state.accounts.find((a) => a.email === sim.demo.email)
  demoKeys = Object.fromEntries(demo.keys.map((k) => [k.name, k]))
  browser = await launchBrowser(workDir)
})

after(async () => {
  await browser?.close()
  await stopProcess(sim?.proc.child)
  if (workDir) await rm(workDir, { recursive: true, force: true })
})

function client(t, env) {
  return openClient(t, {
    browser,
    sim,
    workDir,
    devhostProgram: process.env.CORVALET_DEVHOST,
    standin: process.env.CORVALET_TOOL_STANDIN,
    env,
  })
}

const screen = (page, name) => page.locator(`[data-screen="${name}"]`).waitFor(WAIT)
const card = (page, tool) => page.locator(`section[data-tool="${tool}"]`)
const row = (page, tool, id) => card(page, tool).locator(`[data-profile="${id}"]`)
const toast = (page, text) => page.getByTestId('toast-message').filter({ hasText: text }).waitFor(WAIT)
const shoot = (page, name) => captureScreen(page, name, ARTIFACTS)

// Signs in by typing, as a person would, and waits for the screen that follows.
async function signIn(page, { email = sim.demo.email, password = sim.demo.password, then = 'main' } = {}) {
  await screen(page, 'login')
  await page.getByPlaceholder('邮箱').pressSequentially(email)
  await page.getByPlaceholder('密码').pressSequentially(password)
  await page.getByPlaceholder('密码').press('Enter')
  await screen(page, then)
}

async function openCard(page, tool) {
  const head = card(page, tool).locator('.head')
  if ((await head.getAttribute('aria-expanded')) !== 'true') await head.click()
}

// Picks a key for a tool on the main screen and waits until the card says so.
async function switchToKey(page, tool, keyName) {
  await openCard(page, tool)
  await row(page, tool, `key:${demoKeys[keyName].id}`).click()
  await card(page, tool).getByTestId('profile-badge').filter({ hasText: keyName }).waitFor(WAIT)
}

async function waitFor(check, what, ms = 20_000) {
  const end = Date.now() + ms
  for (;;) {
    const value = await check()
    if (value) return value
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`)
    await new Promise((r) => setTimeout(r, 100))
  }
}

test('signing in with the demo account shows the main screen with the first key selected', async (t) => {
  const c = await client(t)
  const { page } = c
  // The splash is held until it has been photographed.
  let release
  const held = new Promise((resolve) => (release = resolve))
  await page.route('**/call/HasSavedKey', async (route) => {
    await held
    await route.continue()
  })
  await load(c)
  assert.equal(await page.title(), 'Corvalet')
  assert.equal(await page.locator('html').getAttribute('lang'), 'zh-CN')
  await page.getByText('恢复会话...').waitFor(WAIT)
  await shoot(page, 'splash')
  release()

  await screen(page, 'login')
  await shoot(page, 'login')
  // The button waits for both fields.
  const button = page.getByRole('button', { name: '登录', exact: true })
  assert.equal(await button.isDisabled(), true)
  await signIn(page)

  const status = await call(page, 'GetStatus')
  assert.equal(status.state, 'connected')
  assert.equal(status.key_name, '默认密钥')
  await page.locator('.section-sub').filter({ hasText: '默认密钥' }).waitFor(WAIT)
  await card(page, 'claude-code').waitFor(WAIT)
  await card(page, 'codex').waitFor(WAIT)
  assert.equal(await card(page, 'claude-code').getByTestId('profile-badge').innerText(), '官方配置')
  await page.getByTestId('balance').first().filter({ hasText: '余额 ¥ 88.50' }).waitFor(WAIT)
  await shoot(page, 'main')

  await page.getByRole('button', { name: /^工具管理/ }).click()
  await screen(page, 'tools')
  await page.locator('.tool').first().waitFor(WAIT)
  await shoot(page, 'tools')
  await page.getByRole('button', { name: '返回' }).click()
  await page.getByRole('button', { name: '终端会话' }).click()
  await screen(page, 'sessions')
  await page.getByText('远程功能暂未开放').waitFor(WAIT)
  await shoot(page, 'sessions')
  assertClean(c)
})

test('picking a key for Claude Code writes settings.json with that key and the active line', async (t) => {
  const c = await client(t)
  await load(c)
  await signIn(c.page)
  await switchToKey(c.page, 'claude-code', '工作密钥')

  const settings = JSON.parse(await read(c.files.claude))
  const line = await call(c.page, 'GetActiveEndpoint')
  assert.equal(settings.env.ANTHROPIC_AUTH_TOKEN, demoKeys['工作密钥'].key)
  assert.equal(settings.env.ANTHROPIC_BASE_URL, line.url)
  // The user's own settings stay.
  assert.equal(settings.env.HTTPS_PROXY, 'http://127.0.0.1:7890')
  assert.equal(settings.outputStyle, '解释型')
  assert.equal(await row(c.page, 'claude-code', `key:${demoKeys['工作密钥'].id}`).getAttribute('aria-checked'), 'true')
  // A disabled key cannot be chosen.
  const old = row(c.page, 'claude-code', `key:${demoKeys['旧密钥'].id}`)
  assert.match(await old.innerText(), /已停用 · 请在网站启用后使用/)
  await old.click({ force: true })
  assert.equal(await old.getAttribute('aria-checked'), 'false')
  assertClean(c)
})

test('signing out through settings puts both tool files back byte for byte', async (t) => {
  const c = await client(t)
  const { page } = c
  await load(c)
  await signIn(page)
  await switchToKey(page, 'claude-code', '默认密钥')
  await switchToKey(page, 'codex', '工作密钥')
  assert.notEqual(await read(c.files.codex), CODEX_ORIGINAL)

  await page.getByRole('button', { name: /^设置/ }).click()
  await screen(page, 'settings')
  await page.getByTestId('version').filter({ hasText: 'v1.0.8' }).waitFor(WAIT)
  await page.locator('[data-line] .bar').first().waitFor(WAIT)
  await shoot(page, 'settings')

  // Escape answers no.
  await page.getByRole('button', { name: '退出登录' }).click()
  await page.getByTestId('confirm-dialog').getByText('退出登录？').waitFor(WAIT)
  await page.keyboard.press('Escape')
  await page.getByTestId('confirm-dialog').waitFor({ state: 'detached', ...WAIT })
  assert.equal(await page.locator('[data-screen="settings"]').count(), 1)

  await page.getByRole('button', { name: '退出登录' }).click()
  await page.getByText('您将被注销，需要重新输入账号密码才能再次登录。').waitFor(WAIT)
  await shoot(page, 'confirm')
  await page.getByRole('button', { name: '退出', exact: true }).click()
  await screen(page, 'login')
  assert.equal(await read(c.files.claude), CLAUDE_ORIGINAL)
  assert.equal(await read(c.files.codex), CODEX_ORIGINAL)
  assertClean(c)
})

test('a custom configuration is added, edited and deleted through the editor', async (t) => {
  const c = await client(t)
  const { page } = c
  await load(c)
  await signIn(page)
  await openCard(page, 'claude-code')
  await card(page, 'claude-code').getByRole('button', { name: '添加配置' }).click()
  const editor = page.getByTestId('editor')
  await editor.getByText('添加自定义配置').waitFor(WAIT)
  const text = editor.locator('textarea')
  await text.waitFor(WAIT)
  assert.match(await text.inputValue(), /ANTHROPIC_BASE_URL/, 'add mode starts from the template')
  await shoot(page, 'editor-add')

  // The save waits for a name; the JSON button re-indents without changing values.
  const save = editor.getByRole('button', { name: '保存', exact: true })
  assert.equal(await save.isDisabled(), true)
  await editor.getByPlaceholder('例如：公司内网中转').fill('公司内网中转')
  await text.fill('{"env":{"ANTHROPIC_BASE_URL":"https://relay.example.cn","ANTHROPIC_AUTH_TOKEN":"sk-内网"},"model":"opus"}')
  await editor.getByRole('button', { name: '格式化' }).click()
  const formatted = '{\n  "env": {\n    "ANTHROPIC_BASE_URL": "https://relay.example.cn",\n    "ANTHROPIC_AUTH_TOKEN": "sk-内网"\n  },\n  "model": "opus"\n}\n'
  assert.equal(await text.inputValue(), formatted)
  await save.click()
  await editor.waitFor({ state: 'detached', ...WAIT })

  const added = card(page, 'claude-code').locator('[data-profile^="custom:"]')
  await added.filter({ hasText: '公司内网中转' }).waitFor(WAIT)
  assert.match(await added.innerText(), /自定义配置 · 完整全文/)
  const id = await added.getAttribute('data-profile')
  const stored = await call(page, 'GetCustomConfig', id)
  assert.equal(stored.files['~/.claude/settings.json'], formatted)
  assert.equal(await card(page, 'codex').locator('[data-profile^="custom:"]').count(), 0, 'the other tool does not offer it')

  await added.getByRole('button', { name: '编辑配置' }).click()
  await editor.getByText('编辑自定义配置').waitFor(WAIT)
  const name = editor.getByPlaceholder('例如：公司内网中转')
  assert.equal(await name.inputValue(), '公司内网中转')
  assert.equal(await text.inputValue(), formatted)
  await name.fill('公司中转二号')
  await save.click()
  await editor.waitFor({ state: 'detached', ...WAIT })
  await added.filter({ hasText: '公司中转二号' }).waitFor(WAIT)

  await added.getByRole('button', { name: '删除' }).click()
  await page.getByText('删除自定义配置「公司中转二号」？').waitFor(WAIT)
  await page.getByTestId('confirm-dialog').locator('..').getByRole('button', { name: '删除', exact: true }).click()
  await added.waitFor({ state: 'detached', ...WAIT })
  const profiles = await call(page, 'GetProfileState')
  assert.deepEqual(profiles.profiles.filter((p) => p.kind === 'custom'), [])
  assertClean(c)
})

test('the key-mode editor shows the managed keys and reports a changed base URL it set back', async (t) => {
  const c = await client(t)
  const { page } = c
  await load(c)
  await signIn(page)
  await switchToKey(page, 'claude-code', '默认密钥')
  const line = await call(page, 'GetActiveEndpoint')
  await row(page, 'claude-code', `key:${demoKeys['默认密钥'].id}`).getByRole('button', { name: '编辑配置' }).click()

  const editor = page.getByTestId('editor')
  await editor.getByText('编辑配置', { exact: true }).waitFor(WAIT)
  const summary = editor.getByTestId('key-summary')
  await summary.filter({ hasText: 'Corvalet 管理 2' }).waitFor(WAIT)
  await summary.click()
  const managed = await editor.getByTestId('managed-keys').innerText()
  assert.match(managed, /env\.ANTHROPIC_BASE_URL/)
  assert.match(managed, /env\.ANTHROPIC_AUTH_TOKEN/)
  await shoot(page, 'editor-key')

  const text = editor.locator('textarea')
  const changed = (await text.inputValue()).replace(line.url, 'https://elsewhere.example.com')
  assert.notEqual(changed, await text.inputValue())
  await text.fill(changed)
  await editor.getByRole('button', { name: '保存', exact: true }).click()
  const remarks = editor.getByTestId('editor-remarks')
  await remarks.getByText('配置已保存，但以下内容由 Corvalet 管理，你的修改未生效：').waitFor(WAIT)
  assert.match(await remarks.innerText(), /env\.ANTHROPIC_BASE_URL/)
  await shoot(page, 'editor-remarks')
  await editor.getByRole('button', { name: '知道了' }).click()
  await editor.waitFor({ state: 'detached', ...WAIT })
  assert.equal(JSON.parse(await read(c.files.claude)).env.ANTHROPIC_BASE_URL, line.url)
  assertClean(c)
})

test('pinning a line moves the taken-over tool to it, and automatic choice comes back', async (t) => {
  const c = await client(t)
  const { page } = c
  await load(c)
  await signIn(page)
  await switchToKey(page, 'claude-code', '默认密钥')
  await page.getByTestId('line-chip').click()
  await screen(page, 'settings')
  const auto = page.locator('[data-line="auto"]')
  await page.getByTestId('auto-subtitle').filter({ hasText: /^当前：/ }).waitFor(WAIT)
  assert.equal(await auto.getAttribute('aria-checked'), 'true')

  const active = (await call(page, 'GetActiveEndpoint')).url
  const target = sim.lines.find((u) => u !== active)
  const settings = await call(page, 'GetEndpointSettings')
  const targetName = settings.options.find((o) => o.url === target).name
  await page.locator(`[data-line="${target}"]`).click()
  await toast(page, `已固定到${targetName}。工具配置已更新；Codex 已运行会话请重启`)
  assert.equal(await page.locator(`[data-line="${target}"]`).getAttribute('aria-checked'), 'true')
  assert.equal(JSON.parse(await read(c.files.claude)).env.ANTHROPIC_BASE_URL, target)
  await page.getByTestId('auto-subtitle').filter({ hasText: '定期测速，优先低延迟健康线路；故障时自动切换' }).waitFor(WAIT)

  await auto.click()
  await toast(page, /^已启用延迟优选，当前线路：|暂无/)
  await waitFor(async () => (await auto.getAttribute('aria-checked')) === 'true', 'the automatic row')
  assert.equal((await call(page, 'GetEndpointSettings')).pinned, '')
  assertClean(c)
})

test('a failing line makes the client switch with an undoable toast, and 撤销 goes back', async (t) => {
  const c = await client(t, { CORVALET_ROUTE_INTERVAL_MS: '300' })
  const { page } = c
  await load(c)
  await signIn(page)
  await switchToKey(page, 'claude-code', '默认密钥')
  // The selector's first judged pass moves to the fastest line at once, whichever that is on a
  // busy machine. Three probe runs with the key in use put that pass behind us: from then on a
  // move for latency needs two votes by a clear margin (and none comes within two minutes of a
  // move), so the next move is the one this test causes.
  const samples = async () =>
    (await call(page, 'GetLineHealth', '')).lines.map((line) => line.buckets.reduce((n, bucket) => n + bucket.n, 0))
  const start = await samples()
  await waitFor(async () => (await samples()).every((n, i) => n >= start[i] + 3), 'three probe runs with the key in use')
  const before = (await call(page, 'GetActiveEndpoint')).url
  const index = sim.lines.indexOf(before)
  assert.ok(index >= 0)

  await simControl(sim, 'POST', '/faults', { line: index, path: '/v1/models', kind: 'status', status: 503 })
  t.after(async () => {
    await simControl(sim, 'DELETE', '/faults')
    for (const line of [1, 2]) await simControl(sim, 'POST', '/faults', { line, path: '/v1/models', kind: 'latency', delay_ms: 250 })
  })
  await toast(page, /连续两次探测失败，已自动切到 .+。Claude Code 配置已更新/)
  const undo = page.getByTestId('toast').getByRole('button', { name: '撤销' })
  await undo.waitFor(WAIT)
  const moved = await waitFor(async () => {
    const url = JSON.parse(await read(c.files.claude)).env.ANTHROPIC_BASE_URL
    return url !== before ? url : null
  }, 'settings.json to follow the switch')
  assert.ok(sim.lines.includes(moved))
  await shoot(page, 'main-line-switched')

  // The line works again; undo takes the tool back to it.
  await simControl(sim, 'DELETE', '/faults')
  await undo.click()
  await toast(page, /^已切回 .+；2 分钟内暂停延迟优化，故障切换仍生效$/)
  await waitFor(async () => JSON.parse(await read(c.files.claude)).env.ANTHROPIC_BASE_URL === before, 'settings.json back on the first line')
  assert.equal((await call(page, 'GetActiveEndpoint')).url, before)
  assertClean(c)
})

test('the site ending the session brings back the login screen with its message', async (t) => {
  const c = await client(t)
  const { page } = c
  await load(c)
  await signIn(page)
  await simControl(sim, 'POST', '/tokens/expire', { refresh: true })
  // The next call to the site finds out; the page's own background calls may get there first.
  await call(page, 'FetchKeys').catch(() => {})
  await screen(page, 'login')
  await page.getByTestId('login-error').filter({ hasText: '登录已失效，请重新登录' }).waitFor(WAIT)
  assertClean(c)
})

test('a sign-out that cannot end the local session says so and keeps the screen', async (t) => {
  const c = await client(t)
  const { page } = c
  await load(c)
  await signIn(page)
  // The session file cannot be removed: a folder with something inside stands in its place.
  const session = path.join(c.home, '.config', 'Corvalet', 'session.dat')
  await rm(session)
  await mkdir(path.join(session, '占位'), { recursive: true })

  await page.getByRole('button', { name: /^设置/ }).click()
  await screen(page, 'settings')
  await page.getByRole('button', { name: '退出登录' }).click()
  await page.getByRole('button', { name: '退出', exact: true }).click()
  await page.getByTestId('toast-message').filter({ hasText: /^退出登录失败：.*session\.dat/ }).waitFor(WAIT)
  await shoot(page, 'logout-failed')
  assert.equal(await page.locator('[data-screen="settings"]').count(), 1)
  assertClean(c)
})

test('an account without keys shows the nokeys screen until a key appears', async (t) => {
  const email = 'nokeys@corvalet.test'
  const password = '无密钥-密码'
  const account = await simControl(sim, 'POST', '/accounts', { email, password, name: '无密钥用户', balance: 12.5, keys: [] })
  const c = await client(t)
  const { page } = c
  await load(c)
  await signIn(page, { email, password, then: 'nokeys' })
  await page.getByText('暂无可用密钥').waitFor(WAIT)
  await page.getByText('请先在网页端购买订阅并创建 API 密钥').waitFor(WAIT)
  await shoot(page, 'nokeys')

  await page.getByRole('button', { name: '已创建，刷新' }).click()
  await toast(page, '还没有检测到密钥。请确认已在网页上创建，然后再试一次。')
  const id = account?.id ?? (await simControl(sim, 'GET', '/state')).accounts.find((a) => a.email === email).id
  await simControl(sim, 'POST', `/accounts/${id}/keys`, { name: '新密钥', active: true })
  await page.getByRole('button', { name: '已创建，刷新' }).click()
  await screen(page, 'main')
  assert.equal((await call(page, 'GetStatus')).key_name, '新密钥')
  assertClean(c)
})

test('a sign-in skips disabled keys; an account whose keys are all disabled has none to use', async (t) => {
  const mixed = { email: '先停用@corvalet.test', password: '先停用-密码' }
  await simControl(sim, 'POST', '/accounts', {
    ...mixed,
    name: '先停用',
    balance: 20,
    keys: [
      { name: '停用的密钥', active: false },
      { name: '可用的密钥', active: true },
    ],
  })
  const stopped = { email: '全停用@corvalet.test', password: '全停用-密码' }
  const made = await simControl(sim, 'POST', '/accounts', { ...stopped, name: '全停用', balance: 20, keys: [{ name: '旧的', active: false }] })
  const first = await client(t)
  await load(first)
  await signIn(first.page, { ...mixed, then: 'main' })
  assert.equal((await call(first.page, 'GetStatus')).key_name, '可用的密钥')
  assertClean(first)

  const c = await client(t)
  const { page } = c
  await load(c)
  await signIn(page, { ...stopped, then: 'nokeys' })
  // The screen says the keys are disabled and sends the user to enable them, not to buy one.
  await page.getByText('密钥都已停用', { exact: true }).waitFor(WAIT)
  await page.getByText('账号里的 1 把 API 密钥都已停用，请在网页端启用后刷新').waitFor(WAIT)
  assert.equal(await page.getByText('请先在网页端购买订阅并创建 API 密钥').count(), 0)
  await page.getByRole('button', { name: '前往启用' }).waitFor(WAIT)
  await shoot(page, 'nokeys-disabled')
  await page.getByRole('button', { name: '已启用，刷新' }).click()
  await toast(page, '密钥仍都处于停用状态。请确认已在网页上启用，然后再试一次。')
  const id = made?.id ?? (await simControl(sim, 'GET', '/state')).accounts.find((a) => a.email === stopped.email).id
  await simControl(sim, 'POST', `/accounts/${id}/keys`, { name: '新的', active: true })
  await page.getByRole('button', { name: '已启用，刷新' }).click()
  await screen(page, 'main')
  assert.equal((await call(page, 'GetStatus')).key_name, '新的')
  assertClean(c)
})

// The page's wording follows the system the back end names (the devhost answers GetPlatform as
// either): the sessions guide and the Codex card's hint; and the copy button tells the truth.
for (const platform of ['linux', 'windows']) {
  test(`the sessions guide and the Codex hint speak ${platform}, and the copy button says what happened`, async (t) => {
    const c = await client(t, { CORVALET_DEVHOST_PLATFORM: platform })
    const { page } = c
    await load(c)
    await signIn(page)
    assert.equal(await call(page, 'GetPlatform'), platform)
    await openCard(page, 'codex')
    const hint = card(page, 'codex').locator('.hint')
    if (platform === 'linux') {
      await hint.filter({ hasText: '切换后新打开的 bash / zsh 终端即可使用' }).waitFor(WAIT)
    } else {
      await hint.filter({ hasText: '切换后请重新打开终端' }).waitFor(WAIT)
    }
    await shoot(page, `main-codex-${platform}`)

    await page.getByRole('button', { name: '终端会话' }).click()
    await screen(page, 'sessions')
    const guide = page.getByTestId('terminal-guide')
    if (platform === 'linux') {
      await guide.filter({ hasText: 'GNOME 终端' }).waitFor(WAIT)
      assert.doesNotMatch(await guide.innerText(), /PowerShell|Windows/)
    } else {
      await guide.filter({ hasText: '使用 PowerShell、Windows Terminal 等终端时' }).waitFor(WAIT)
    }

    // A clipboard that refuses: the button says the copy failed, never "已复制".
    await page.evaluate(() => {
      Object.defineProperty(navigator.clipboard, 'writeText', { configurable: true, value: () => Promise.reject(new Error('denied')) })
    })
    const claudeCopy = page.locator('.cmd').filter({ hasText: 'corvalet claude' }).getByRole('button')
    await claudeCopy.click()
    await claudeCopy.filter({ hasText: '复制失败' }).waitFor(WAIT)
    assert.equal(await page.getByText('已复制').count(), 0)
    await shoot(page, `sessions-copy-failed-${platform}`)

    // A clipboard that takes it: "已复制", with the command itself copied.
    await page.evaluate(() => {
      window.__copied = []
      Object.defineProperty(navigator.clipboard, 'writeText', {
        configurable: true,
        value: (text) => {
          window.__copied.push(text)
          return Promise.resolve()
        },
      })
    })
    const codexCopy = page.locator('.cmd').filter({ hasText: 'corvalet codex' }).getByRole('button')
    await codexCopy.click()
    await codexCopy.filter({ hasText: '已复制' }).waitFor(WAIT)
    assert.deepEqual(await page.evaluate(() => window.__copied), ['corvalet codex'])
    assertClean(c)
  })
}

// A fresh account of its own, so that notifications and announcements of one test stay out of
// the others'. → {id, email, password}
async function freshAccount(name) {
  const email = `${name}@corvalet.test`
  const password = `${name}-密码`
  const made = await simControl(sim, 'POST', '/accounts', { email, password, name, balance: 50, keys: [{ name: '默认密钥', active: true }] })
  const id = made?.id ?? (await simControl(sim, 'GET', '/state')).accounts.find((a) => a.email === email).id
  return { id, email, password }
}

const bellBadge = (page) => page.getByTestId('bell-badge')

async function expectedBadge(page) {
  const feed = await call(page, 'GetNotifications')
  const list = await call(page, 'GetAnnouncements')
  const n = feed.unread_count + list.unread_count
  return n > 99 ? '99+' : n > 0 ? String(n) : ''
}

test('fresh notifications pop up one toast, count on the bell and are cleared by marking them read', async (t) => {
  const account = await freshAccount('bell-通知')
  const c = await client(t)
  const { page } = c
  await load(c)
  await signIn(page, account)
  // The first synchronisation marks what the account already has as history.
  await call(page, 'RefreshNotifications')
  for (const n of [1, 2, 3]) {
    await simControl(sim, 'POST', `/accounts/${account.id}/notifications`, { kind: 'notice', title: `充值到账 ${n}`, body: `余额增加 ${n}0 元。` })
  }

  await page.getByRole('button', { name: '通知和公告' }).click()
  const panel = page.getByTestId('bell-panel')
  await panel.getByRole('button', { name: '刷新消息' }).click()
  const toastBox = page.getByTestId('bell-toast')
  await toastBox.filter({ hasText: '另有 2 条新通知，请查看消息中心。' }).waitFor(WAIT)
  assert.match(await toastBox.innerText(), /充值到账 \d[\s\S]*余额增加 \d0 元。 另有 2 条新通知/)
  // All three were acknowledged, not only the one shown.
  await waitFor(async () => {
    const items = (await call(page, 'GetNotifications')).items.filter((it) => it.title.startsWith('充值到账'))
    return items.length === 3 && items.every((it) => !it.is_new && !it.is_read)
  }, 'the three notifications to be acknowledged')
  const list = panel.getByRole('list', { name: '账户通知' })
  await list.getByText('充值到账 3').waitFor(WAIT)
  assert.equal(await bellBadge(page).innerText(), await expectedBadge(page))
  await shoot(page, 'bell-notices')

  // One item marked read lowers the count; "全部标记已读" clears the rest.
  const before = (await call(page, 'GetNotifications')).unread_count
  await list.getByRole('button', { name: /充值到账 2/ }).click()
  await waitFor(async () => (await call(page, 'GetNotifications')).unread_count === before - 1, 'one notification read')
  await panel.getByRole('button', { name: '全部标记已读' }).click()
  await waitFor(async () => (await call(page, 'GetNotifications')).unread_count === 0, 'every notification read')
  await waitFor(async () => (await panel.getByText('未读').count()) === 0, 'the panel to show them read')
  const expected = await expectedBadge(page)
  if (expected) assert.equal(await bellBadge(page).innerText(), expected)
  else assert.equal(await bellBadge(page).count(), 0)
  await panel.getByRole('tab', { name: /^公告/ }).click()
  await shoot(page, 'bell-announcements')
  assertClean(c)
})

test('an unread important announcement opens the forced dialog that only 全部已读 ends', async (t) => {
  const account = await freshAccount('bell-公告')
  await simControl(sim, 'POST', '/announcements', { title: '服务升级通知', content: '今晚 **23:00** 起维护 30 分钟。\n\n- 线路切换不受影响', priority: 'important', account: account.id })
  const c = await client(t)
  const { page } = c
  await load(c)
  await signIn(page, account)
  const dialog = page.getByTestId('announcement-dialog')
  await dialog.filter({ hasText: '重要公告' }).waitFor(WAIT)
  await dialog.getByText('今晚 23:00 起维护 30 分钟。').waitFor(WAIT)
  assert.equal(await dialog.getAttribute('data-mode'), 'force')
  await shoot(page, 'announcement-force')

  await page.keyboard.press('Escape')
  await page.mouse.click(8, 8)
  assert.equal(await dialog.count(), 1, 'Escape and a click outside leave the forced dialog open')
  await dialog.locator('..').getByRole('button', { name: '全部已读' }).click()
  await dialog.waitFor({ state: 'detached', ...WAIT })
  await waitFor(async () => (await call(page, 'GetAnnouncements')).unread_important_count === 0, 'the announcement read on the site')
  assertClean(c)
})

test('hostile announcement Markdown renders inert, fetches nothing and opens links only through OpenURL', async (t) => {
  const account = await freshAccount('bell-恶意')
  const foreign = 'http://127.0.0.1:9'
  const content = [
    '# 活动说明',
    '<script>window.__pwned = 1</script>',
    `<img src="${foreign}/a.png" onerror="window.__pwned = 2">`,
    `![远程图片](${foreign}/b.png)`,
    '[脚本链接](javascript:window.__pwned=3)',
    '[数据链接](data:text/html;base64,PHNjcmlwdD53aW5kb3cuX19wd25lZD00PC9zY3JpcHQ+)',
    `<iframe src="${foreign}/frame"></iframe>`,
    '<svg onload="window.__pwned = 5"><script>window.__pwned = 6</script></svg>',
    '<div style="position:fixed;inset:0;z-index:9999;background:red">覆盖</div>',
    `[活动页面](https://127.0.0.1:9/events?from=announcement)`,
  ].join('\n\n')
  await simControl(sim, 'POST', '/announcements', { title: '恶意公告', content, priority: 'normal', account: account.id })
  const c = await client(t)
  const { page } = c
  await load(c)
  await signIn(page, account)
  const banner = page.getByTestId('announcement-banner').filter({ hasText: '恶意公告' })
  await banner.waitFor(WAIT)
  await shoot(page, 'main-announcement-banner')
  await banner.getByRole('button', { name: '恶意公告' }).click()
  const body = page.getByTestId('announcement-dialog').getByTestId('announcement-md')
  await body.getByRole('heading', { name: '活动说明' }).waitFor(WAIT)

  const found = await body.evaluate((root) => {
    const all = [...root.querySelectorAll('*')]
    return {
      active: root.querySelectorAll('script, iframe, object, embed, svg, img, style, form').length,
      handlers: all.flatMap((el) => el.getAttributeNames().filter((n) => n.startsWith('on'))),
      styled: all.filter((el) => el.hasAttribute('style') && /fixed|absolute/.test(el.getAttribute('style'))).length,
      links: [...root.querySelectorAll('a')].map((a) => a.getAttribute('href') ?? ''),
    }
  })
  const { links, ...rest } = found
  assert.deepEqual(rest, { active: 0, handlers: [], styled: 0 })
  assert.ok(links.includes('https://127.0.0.1:9/events?from=announcement'), links.join(' '))
  for (const href of links) assert.match(href, /^(https?:\/\/|$)/, 'a link that is not a web address keeps no target')
  assert.equal(await page.evaluate(() => window.__pwned), undefined)
  await shoot(page, 'announcement-detail')

  const url = page.url()
  await body.getByRole('link', { name: '活动页面' }).click()
  await waitFor(() => c.devhost.proc.log.includes('devhost: open https://127.0.0.1:9/events?from=announcement'), 'the link to go through OpenURL')
  await body.getByText('脚本链接').click()
  assert.equal(page.url(), url, 'the view never navigates')
  assert.equal(await page.evaluate(() => window.__pwned), undefined)
  await page.keyboard.press('Escape')
  await page.getByTestId('announcement-dialog').waitFor({ state: 'detached', ...WAIT })
  assertClean(c)
})

test('105 unread notifications show 99+ on the bell, and marking them read in the panel clears it', async (t) => {
  const account = await freshAccount('bell-满')
  for (let n = 1; n <= 105; n++) {
    await simControl(sim, 'POST', `/accounts/${account.id}/notifications`, { kind: 'notice', title: `账户通知 ${n}`, body: `第 ${n} 条。` })
  }
  const c = await client(t)
  const { page } = c
  await load(c)
  await signIn(page, account)
  // Only the notifications count: the announcements every account sees are read first.
  const unreadAnnouncements = (await call(page, 'GetAnnouncements')).announcements.filter((a) => !a.is_read).map((a) => a.id)
  await call(page, 'MarkAnnouncementsRead', unreadAnnouncements)
  await waitFor(async () => (await call(page, 'GetAnnouncements')).unread_count === 0, 'the announcements read')
  assert.equal((await call(page, 'GetNotifications')).unread_count, 105)

  await bellBadge(page).filter({ hasText: /^99\+$/ }).waitFor(WAIT)
  // The history of a first synchronisation pops nothing up.
  assert.equal(await page.getByTestId('bell-toast').count(), 0)
  await shoot(page, 'main-bell-badge')

  await page.getByRole('button', { name: '通知和公告' }).click()
  const panel = page.getByTestId('bell-panel')
  await panel.getByRole('tab', { name: '通知 · 105' }).waitFor(WAIT)
  await panel.getByRole('list', { name: '账户通知' }).getByText('账户通知 105', { exact: true }).waitFor(WAIT)
  await shoot(page, 'bell-panel-full')
  await panel.getByRole('button', { name: '全部标记已读' }).click()
  await bellBadge(page).waitFor({ state: 'detached', ...WAIT })
  await panel.getByRole('tab', { name: '通知', exact: true }).waitFor(WAIT)
  assert.equal(await panel.getByRole('button', { name: '全部标记已读' }).count(), 0)
  const feed = await call(page, 'GetNotifications')
  assert.equal(feed.unread_count, 0)
  assert.equal(feed.items.length, 105)
  assertClean(c)
})

test('launching from the main screen without a folder asks for one, starts the tool there and shows the sessions screen', async (t) => {
  assert.ok(process.env.CORVALET_TERM, 'CORVALET_TERM must be set')
  const root = await mkdtemp(path.join(workDir, '启动-'))
  const folder = path.join(root, '我的项目 一')
  const record = path.join(root, '工具记录.txt')
  const terminalLog = path.join(root, '终端参数.txt')
  // A stand-in terminal emulator: it notes its arguments and runs the command it was given
  // (after the "-e") in place, so nothing opens on the screen.
  const terminal = path.join(root, '终端.sh')
  await mkdir(folder)
  await writeFile(terminal, `#!/bin/sh\nprintf '%s\\n' "$@" > '${terminalLog}'\nshift\nexec "$@" </dev/null\n`)
  await chmod(terminal, 0o755)
  const c = await client(t, {
    TERMINAL: terminal,
    CORVALET_DEVHOST_TERM: process.env.CORVALET_TERM,
    CORVALET_DEVHOST_PICK_DIR: folder,
    CORVALET_TOOL_STANDIN_RECORD: record,
  })
  const { page } = c
  await load(c)
  await signIn(page)
  assert.equal(await call(page, 'GetToolWorkingDir', 'claude-code'), '')

  const launch = card(page, 'claude-code').getByRole('button', { name: /^启动命令行/ })
  await launch.click()
  const hint = page.getByRole('dialog', { name: '选择项目文件夹' })
  await hint.getByText('Claude Code会在你选择的文件夹里运行，并对该文件夹内的代码进行操作。请先选择一个项目文件夹再开始。').waitFor(WAIT)
  assert.equal(await hint.getByRole('checkbox').isChecked(), false)
  await shoot(page, 'launch-hint')
  await hint.getByRole('button', { name: '选择文件夹' }).click()

  await screen(page, 'sessions')
  await page.getByText('在自己的终端中使用').waitFor(WAIT)
  const lines = (await waitFor(() => read(record).catch(() => null), 'the tool to start')).split('\n')
  assert.equal(lines[0], folder, 'the tool runs in the picked folder')
  assert.deepEqual(lines.slice(1), [''], 'the official configuration adds no argument')
  const terminalArgs = (await read(terminalLog)).split('\n')
  assert.deepEqual(terminalArgs.slice(0, 3), ['-e', process.env.CORVALET_TERM, '__run-tool'])
  assert.equal(terminalArgs[3], path.join(c.bin, 'claude'))
  assert.equal(await call(page, 'GetToolWorkingDir', 'claude-code'), folder)

  // With the folder known, the next launch asks nothing and goes straight to the tool.
  await rm(record)
  await page.getByRole('button', { name: '返回' }).click()
  await screen(page, 'main')
  await launch.click()
  await screen(page, 'sessions')
  await waitFor(() => read(record).catch(() => null), 'the second start')
  assert.equal(await page.getByRole('dialog', { name: '选择项目文件夹' }).count(), 0)
  assertClean(c)
})
