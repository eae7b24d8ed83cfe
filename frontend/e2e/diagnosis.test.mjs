// The diagnosis screen end to end: real Chromium on the page that corvalet-devhost serves, against
// the stand-in service. A personal API key in the client's environment and a Codex `profile =`
// line make findings; the screen shows them with their fixes, the one-click fix removes the line
// after keeping the file, and the copied report holds none of the session's secrets.
//
// CORVALET_DEVHOST, CORVALET_SIM, CORVALET_TOOL_STANDIN: the programs (ctest sets them).

import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtemp, readdir, readFile, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { launchBrowser } from './support/browser.mjs'
import { assertClean, call, CODEX_ORIGINAL, load, openClient, read } from './support/client.mjs'
import { simControl, startSim, stopProcess } from './support/processes.mjs'
import { captureScreen } from './support/screens.mjs'

const ARTIFACTS = process.env.CORVALET_ARTIFACTS || path.join(tmpdir(), 'corvalet-browser-artifacts')
const WAIT = { timeout: 30_000 }
const PERSONAL_KEY = 'sk-ant-api03-PersonalKeyOfTheUser0123456789'

let workDir
let sim
let browser
let demoKeys

before(async () => {
  for (const v of ['CORVALET_DEVHOST', 'CORVALET_SIM', 'CORVALET_TOOL_STANDIN']) assert.ok(process.env[v], `${v} must be set`)
  workDir = await mkdtemp(path.join(tmpdir(), 'corvalet-诊断-'))
  sim = await startSim(process.env.CORVALET_SIM, path.join(workDir, 'sim-ca.pem'))
  const state = await simControl(sim, 'GET', '/state')
  demoKeys = Object.fromEntries(state.accounts.find((a) => a.email === sim.demo.email).keys.map((k) => [k.name, k]))
  browser = await launchBrowser(workDir)
})

after(async () => {
  await browser?.close()
  await stopProcess(sim?.proc.child)
  if (workDir) await rm(workDir, { recursive: true, force: true })
})

const screen = (page, name) => page.locator(`[data-screen="${name}"]`).waitFor(WAIT)
const finding = (page, id) => page.locator(`[data-finding="${id}"]`)

test('the diagnosis screen shows each finding with its fix, fixes a profile line, and copies no secret', async (t) => {
  const c = await openClient(t, {
    browser,
    sim,
    workDir,
    devhostProgram: process.env.CORVALET_DEVHOST,
    standin: process.env.CORVALET_TOOL_STANDIN,
    env: { ANTHROPIC_API_KEY: PERSONAL_KEY },
  })
  const codexWithProfile = CODEX_ORIGINAL.replace('approval_policy = "on-request"\n', 'approval_policy = "on-request"\nprofile = "work"\n')
  await writeFile(c.files.codex, codexWithProfile)
  const { page } = c
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(c.devhost.url).origin })
  await load(c)
  await page.getByPlaceholder('邮箱').pressSequentially(sim.demo.email)
  await page.getByPlaceholder('密码').pressSequentially(sim.demo.password)
  await page.getByPlaceholder('密码').press('Enter')
  await screen(page, 'main')
  await call(page, 'FetchKeys')
  await call(page, 'SwitchAppToKey', 'claude-code', demoKeys['工作密钥'].id, '工作密钥', demoKeys['工作密钥'].key)

  // From settings.
  await page.getByRole('button', { name: '设置' }).first().click()
  await screen(page, 'settings')
  await page.getByTestId('open-diagnosis').click()
  await screen(page, 'diagnosis')
  await finding(page, 'claude.api-key').waitFor(WAIT)
  const apiKey = await finding(page, 'claude.api-key').innerText()
  assert.match(apiKey, /ANTHROPIC_API_KEY/)
  assert.match(apiKey, /怎么办/)
  assert.ok(!apiKey.includes(PERSONAL_KEY), 'the personal key is shown masked')
  const profile = finding(page, 'codex.profile-line')
  assert.match(await profile.innerText(), /第 4 行/)
  await page.getByText(/有 \d+ 项需要处理/).waitFor(WAIT)
  await captureScreen(page, 'diagnosis', ARTIFACTS)

  // A command's copy button says what happened: 复制失败 when the clipboard refuses, never 已复制.
  const copyCommand = profile.locator('.cmd').getByRole('button')
  await page.evaluate(() => {
    Object.defineProperty(navigator.clipboard, 'writeText', { configurable: true, value: () => Promise.reject(new Error('denied')) })
  })
  await copyCommand.click()
  await copyCommand.filter({ hasText: '复制失败' }).waitFor(WAIT)
  assert.equal(await page.getByText('已复制').count(), 0)
  // One quick picture: the word goes back to 复制 after three seconds.
  await page.screenshot({ path: path.join(ARTIFACTS, 'diagnosis-copy-failed.png') })
  await page.evaluate(() => delete navigator.clipboard.writeText)
  await copyCommand.click()
  await copyCommand.filter({ hasText: '已复制' }).waitFor(WAIT)
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), await profile.locator('.cmd code').innerText())
  await page.locator('[data-section="claude-code"] details summary').click()
  await captureScreen(page, 'diagnosis-details', ARTIFACTS)

  // The copied report holds no secret of the session: every key, token and ticket the service
  // handed out, and the key the user had in the environment.
  await page.getByRole('button', { name: '复制诊断信息' }).click()
  await page.getByTestId('toast-message').filter({ hasText: '诊断信息已复制' }).waitFor(WAIT)
  const copied = await page.evaluate(() => navigator.clipboard.readText())
  assert.match(copied, /版本：Corvalet/)
  assert.match(copied, /claude|Claude Code/)
  const { secrets } = await simControl(sim, 'GET', '/secrets')
  assert.ok(secrets.length >= 3, 'the service handed out keys and tokens')
  const shown = JSON.stringify(await call(page, 'GetDiagnosis', ''))
  for (const secret of [...secrets, PERSONAL_KEY]) {
    assert.ok(!copied.includes(secret), `the copied report holds ${secret.slice(0, 6)}…`)
    assert.ok(!shown.includes(secret), `the screen's data holds ${secret.slice(0, 6)}…`)
  }

  // The one-click fix: the line goes, everything else stays, and the file as it was is kept.
  await profile.getByRole('button', { name: /删除这一行/ }).click()
  await page.getByTestId('toast-message').filter({ hasText: '已删除 profile 这一行' }).waitFor(WAIT)
  await finding(page, 'codex.profile-line').waitFor({ state: 'detached', ...WAIT })
  assert.equal(await read(c.files.codex), CODEX_ORIGINAL)
  const backups = path.join(c.home, '.config', 'Corvalet', 'backups', 'codex')
  const kept = (await readdir(backups)).filter((n) => n.endsWith('.before-fix'))
  assert.equal(kept.length, 1)
  assert.equal(await readFile(path.join(backups, kept[0]), 'utf8'), codexWithProfile)

  // From a tool card: that tool's findings come first.
  await page.getByRole('button', { name: '返回' }).click()
  await screen(page, 'settings')
  await page.getByRole('button', { name: '返回' }).click()
  await screen(page, 'main')
  await page.getByRole('button', { name: /^工具管理/ }).click()
  await screen(page, 'tools')
  await page.getByRole('button', { name: '诊断 Codex' }).click()
  await screen(page, 'diagnosis')
  await page.locator('[data-section]').first().waitFor(WAIT)
  assert.equal(await page.locator('[data-section]').first().getAttribute('data-section'), 'codex')
  assertClean(c)
})
