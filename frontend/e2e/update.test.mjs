// The client's own update on the settings screen, end to end: real Chromium on the page that
// corvalet-devhost serves, against the stand-in service, which publishes the setup stand-in as a
// signed update (its key is new for every run and handed to the devhost). One screen is photographed
// (CORVALET_ARTIFACTS). The restart must start
// exactly that program with the setup arguments, and the client must end normally.
//
// CORVALET_DEVHOST, CORVALET_SIM, CORVALET_TOOL_STANDIN, CORVALET_SETUP_STANDIN: the programs.

import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync } from 'node:fs'
import { mkdtemp, readFile, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { launchBrowser } from './support/browser.mjs'
import { assertClean, load, openClient } from './support/client.mjs'
import { simControl, startSim, stopProcess } from './support/processes.mjs'
import { captureScreen } from './support/screens.mjs'

const ARTIFACTS = process.env.CORVALET_ARTIFACTS || path.join(tmpdir(), 'corvalet-browser-artifacts')
const WAIT = { timeout: 20_000 }
const SETUP_ARGS = ['/SILENT', '/SUPPRESSMSGBOXES', '/NORESTART', '/CLOSEAPPLICATIONS', '/CVRELAUNCH=1']

let workDir
let sim
let browser
let recordSeq = 0

before(async () => {
  for (const v of ['CORVALET_DEVHOST', 'CORVALET_SIM', 'CORVALET_TOOL_STANDIN', 'CORVALET_SETUP_STANDIN'])
    assert.ok(process.env[v], `${v} must be set`)
  workDir = await mkdtemp(path.join(tmpdir(), 'corvalet-更新-'))
  sim = await startSim(process.env.CORVALET_SIM, path.join(workDir, 'sim-ca.pem'))
  browser = await launchBrowser(workDir)
})

after(async () => {
  await browser?.close()
  await stopProcess(sim?.proc.child)
  if (workDir) await rm(workDir, { recursive: true, force: true })
})

// A client whose setup program records where CORVALET_SETUP_RECORD says.
async function client(t) {
  await simControl(sim, 'DELETE', '/update')
  await simControl(sim, 'POST', '/counters/reset')
  await simControl(sim, 'POST', '/update/release', {
    version: '1.0.10',
    file: process.env.CORVALET_SETUP_STANDIN,
    notes: '- 修复 A\n- 新增 B',
  })
  const record = path.join(workDir, `安装记录-${++recordSeq}.json`)
  const c = await openClient(t, {
    browser,
    sim,
    workDir,
    devhostProgram: process.env.CORVALET_DEVHOST,
    standin: process.env.CORVALET_TOOL_STANDIN,
    env: { CORVALET_SETUP_RECORD: record },
    devhostArgs: ['--update-pubkey', sim.update_pubkey],
  })
  return { ...c, record }
}

const screen = (page, name) => page.locator(`[data-screen="${name}"]`).waitFor(WAIT)

async function signInAndOpenSettings(page) {
  await screen(page, 'login')
  await page.getByPlaceholder('邮箱').fill(sim.demo.email)
  await page.getByPlaceholder('密码').fill(sim.demo.password)
  await page.getByPlaceholder('密码').press('Enter')
  await screen(page, 'main')
  await page.getByRole('button', { name: /^设置/ }).click()
  await screen(page, 'settings')
}

async function downloads() {
  const { lines } = await simControl(sim, 'GET', '/counters')
  return lines.reduce((n, line) => n + (line['GET /client/{file}'] ?? 0), 0)
}

// Waits for the setup stand-in's record and the client's own end; returns (record, exit code).
async function restartedInto(c) {
  const child = c.devhost.proc.child
  const exited = child.exitCode !== null ? Promise.resolve(child.exitCode) : new Promise((r) => child.once('exit', (code) => r(code)))
  const code = await Promise.race([exited, new Promise((r) => setTimeout(() => r('still running'), 20_000))])
  const end = Date.now() + 10_000
  while (!existsSync(c.record) && Date.now() < end) await new Promise((r) => setTimeout(r, 100))
  assert.ok(existsSync(c.record), 'the setup program did not run')
  return { ran: JSON.parse(await readFile(c.record, 'utf8')), code }
}

// After the client has ended, the page's calls can only fail to connect; nothing else may show.
function assertCleanBesidesTheEnd(c) {
  const others = c.problems.filter((p) => !/ERR_CONNECTION_REFUSED|ERR_EMPTY_RESPONSE|Failed to fetch|ERR_CONNECTION_RESET/.test(p))
  assert.deepEqual(others, [])
}

test('settings shows the new version, downloads it and the restart starts the setup program', async (t) => {
  const c = await client(t)
  const { page } = c
  await load(c)
  await signInAndOpenSettings(page)
  await page.getByText('发现新版本 v1.0.10').waitFor(WAIT)
  await page.getByTestId('update-status').filter({ hasText: 'v1.0.10 可用' }).waitFor(WAIT)
  await page.locator('.changelog').filter({ hasText: '修复 A' }).waitFor(WAIT)
  await captureScreen(page, 'settings-update-available', ARTIFACTS)

  await page.getByRole('button', { name: '下载并安装 v1.0.10' }).click()
  await page.getByText('v1.0.10 已下载，请重启应用完成更新').waitFor(WAIT)
  await page.getByText('新版本 v1.0.10 已下载，重启应用即可完成更新').waitFor(WAIT)
  assert.equal(await downloads(), 1)
  assertClean(c)

  await page.getByRole('button', { name: '重启应用以完成' }).click()
  const { ran, code } = await restartedInto(c)
  assert.equal(ran.program, 'setup-standin')
  assert.deepEqual(ran.args, SETUP_ARGS)
  assert.equal(code, 0, 'the client ends normally')
  assertCleanBesidesTheEnd(c)
})

test('a download made earlier is offered as ready and installs without another download', async (t) => {
  const c = await client(t)
  const { page } = c
  // An earlier download, as the settings screen of an earlier run made it.
  const res = await fetch(`${c.devhost.url}/call/DownloadAndApplyUpdate`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${c.devhost.token}`, 'Content-Type': 'application/json' },
    body: '[]',
  })
  assert.deepEqual(await res.json(), { result: { success: true, version: '1.0.10' } })
  assert.equal(await downloads(), 1)

  await load(c)
  await signInAndOpenSettings(page)
  await page.getByText('新版本 v1.0.10 已下载好，点击即可更新').waitFor(WAIT)
  await page.getByText('v1.0.10 已在后台下载好').waitFor(WAIT)
  assertClean(c)

  await page.getByRole('button', { name: '立即更新（将重启应用）' }).click()
  const { ran, code } = await restartedInto(c)
  assert.deepEqual(ran.args, SETUP_ARGS)
  assert.equal(code, 0)
  assert.equal(await downloads(), 1, 'the file downloaded before was used')
  assertCleanBesidesTheEnd(c)
})
