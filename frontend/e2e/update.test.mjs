// The client's own update on the settings screen, end to end on Linux: real Chromium on the page
// that corvalet-devhost serves, against the stand-in service, which publishes a signed Linux
// manifest with a package behind it (its key is new for every run and handed to the devhost).
//
// A devhost copied into a package folder (named by --package-dir) plays the installed client:
// the restart installs the package through a stand-in pkexec, which records its arguments and runs
// the root script with a stand-in apt-get that records the file it was given; the package's new
// "corvalet" records its start. A devhost run from the build tree plays a client built from
// source, which is only told where the package lies. The changed screens are photographed in both
// themes (CORVALET_ARTIFACTS).
//
// CORVALET_DEVHOST, CORVALET_SIM, CORVALET_TOOL_STANDIN: the programs.

import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { createHash } from 'node:crypto'
import { existsSync } from 'node:fs'
import { chmod, copyFile, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { launchBrowser } from './support/browser.mjs'
import { assertClean, load, openClient } from './support/client.mjs'
import { simControl, startSim, stopProcess } from './support/processes.mjs'
import { captureScreen } from './support/screens.mjs'

const ARTIFACTS = process.env.CORVALET_ARTIFACTS || path.join(tmpdir(), 'corvalet-browser-artifacts')
const WAIT = { timeout: 20_000 }
const PACKAGE = 'corvalet 1.0.10 package for the browser test'

let workDir
let sim
let browser
let release
let seq = 0

before(async () => {
  for (const v of ['CORVALET_DEVHOST', 'CORVALET_SIM', 'CORVALET_TOOL_STANDIN']) assert.ok(process.env[v], `${v} must be set`)
  workDir = await mkdtemp(path.join(tmpdir(), 'corvalet-更新-'))
  sim = await startSim(process.env.CORVALET_SIM, path.join(workDir, 'sim-ca.pem'))
  browser = await launchBrowser(workDir)
})

after(async () => {
  await browser?.close()
  await stopProcess(sim?.proc.child)
  if (workDir) await rm(workDir, { recursive: true, force: true })
})

async function script(file, text) {
  await writeFile(file, text)
  await chmod(file, 0o755)
}

// A client; `packaged`: run from a package folder, with pkexec answering `pkexecExit` (none: it
// runs the command).
async function client(t, { packaged = true, pkexecExit } = {}) {
  await simControl(sim, 'DELETE', '/update')
  await simControl(sim, 'POST', '/counters/reset')
  release = await simControl(sim, 'POST', '/update/release', { version: '1.0.10', deb_body: PACKAGE, notes: '- 修复 A\n- 新增 B' })
  const records = path.join(workDir, `记录-${++seq}`)
  await mkdir(records, { recursive: true })
  let devhostProgram = process.env.CORVALET_DEVHOST
  const devhostArgs = ['--update-pubkey', sim.update_pubkey]
  if (packaged) {
    const packageDir = path.join(workDir, `包-${seq}`, 'usr', 'lib', 'corvalet')
    await mkdir(packageDir, { recursive: true })
    devhostProgram = path.join(packageDir, 'corvalet-devhost')
    await copyFile(process.env.CORVALET_DEVHOST, devhostProgram)
    await chmod(devhostProgram, 0o755)
    await script(path.join(packageDir, 'corvalet'), '#!/bin/sh\necho started > "$R/relaunched"\n')
    devhostArgs.push('--package-dir', packageDir)
  }
  if (pkexecExit !== undefined) await writeFile(path.join(records, 'pkexec-exit'), String(pkexecExit))
  const c = await openClient(t, {
    browser,
    sim,
    workDir,
    devhostProgram,
    standin: process.env.CORVALET_TOOL_STANDIN,
    env: { R: records },
    devhostArgs,
  })
  await script(
    path.join(c.bin, 'pkexec'),
    '#!/bin/sh\nprintf \'%s\\0\' "$@" > "$R/pkexec"\nif [ -f "$R/pkexec-exit" ]; then exit "$(cat "$R/pkexec-exit")"; fi\nexec "$@"\n',
  )
  await script(path.join(c.bin, 'apt-get'), '#!/bin/sh\nprintf \'%s\\0\' "$@" > "$R/apt-get"\ncat "$3" > "$R/installed.deb"\n')
  return { ...c, records, kept: path.join(c.home, '.config', 'Corvalet', 'updates', 'Corvalet-1.0.10.deb') }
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

async function counted(what) {
  const { lines } = await simControl(sim, 'GET', '/counters')
  return lines.reduce((n, line) => n + (line[what] ?? 0), 0)
}
const downloads = () => counted('GET /client/{file}')

// Waits for the client's own end and the new client's start; returns the exit code.
async function restartedInto(c) {
  const child = c.devhost.proc.child
  const exited = child.exitCode !== null ? Promise.resolve(child.exitCode) : new Promise((r) => child.once('exit', (code) => r(code)))
  const code = await Promise.race([exited, new Promise((r) => setTimeout(() => r('still running'), 20_000))])
  const end = Date.now() + 10_000
  while (!existsSync(path.join(c.records, 'relaunched')) && Date.now() < end) await new Promise((r) => setTimeout(r, 100))
  assert.ok(existsSync(path.join(c.records, 'relaunched')), 'the new client was not started')
  return code
}

// After the client has ended, the page's calls can only fail to connect; nothing else may show.
function assertCleanBesidesTheEnd(c) {
  const others = c.problems.filter((p) => !/ERR_CONNECTION_REFUSED|ERR_EMPTY_RESPONSE|Failed to fetch|ERR_CONNECTION_RESET/.test(p))
  assert.deepEqual(others, [])
}

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex')

test('settings shows the new version, downloads the package and the restart installs it and starts the new client', async (t) => {
  const c = await client(t)
  const { page } = c
  await load(c)
  await signInAndOpenSettings(page)
  await page.getByText('发现新版本 v1.0.10').waitFor(WAIT)
  await page.getByTestId('update-status').filter({ hasText: 'v1.0.10 可用' }).waitFor(WAIT)
  await page.locator('.changelog').filter({ hasText: '修复 A' }).waitFor(WAIT)
  await captureScreen(page, 'settings-update-available', ARTIFACTS, { focus: page.locator('.update-action') })

  await page.getByRole('button', { name: '下载并安装 v1.0.10' }).click()
  await page.getByText('v1.0.10 已下载，安装需要管理员密码，完成后应用会自动重启').waitFor(WAIT)
  await page.getByText('新版本 v1.0.10 已下载，安装后应用会自动重启').waitFor(WAIT)
  assert.equal(await downloads(), 1)
  assert.equal(await counted('GET /client/latest.json'), 0, 'the Windows manifest is not read')
  await captureScreen(page, 'settings-update-ready-linux', ARTIFACTS, { focus: page.locator('.update-action') })
  assertClean(c)

  await page.getByRole('button', { name: '安装并重启' }).click()
  assert.equal(await restartedInto(c), 0, 'the client ends normally')
  const pkexec = (await readFile(path.join(c.records, 'pkexec'), 'utf8')).split('\0').slice(0, -1)
  assert.deepEqual(pkexec.slice(0, 2), ['/bin/sh', '-c'])
  assert.equal(pkexec[3], 'corvalet-update')
  assert.equal(pkexec[4], String(c.devhost.proc.child.pid))
  const apt = (await readFile(path.join(c.records, 'apt-get'), 'utf8')).split('\0').slice(0, -1)
  assert.deepEqual(apt.slice(0, 2), ['install', '-y'])
  assert.equal(sha256(await readFile(path.join(c.records, 'installed.deb'))), release.deb_sha256, 'the verified bytes were installed')
  assertCleanBesidesTheEnd(c)
})

test('a cancelled password prompt leaves the client with the exact command and the package kept', async (t) => {
  const c = await client(t, { pkexecExit: 126 })
  const { page } = c
  await load(c)
  await signInAndOpenSettings(page)
  await page.getByRole('button', { name: '下载并安装 v1.0.10' }).click()
  await page.getByRole('button', { name: '安装并重启' }).click()
  const failure = page.getByTestId('update-install-error')
  await failure.getByText('已取消管理员授权，更新没有安装。安装包已保存，也可以在终端里运行：').waitFor(WAIT)
  assert.equal(await page.getByTestId('update-command').textContent(), `sudo apt-get install -y '${c.kept}'`)
  assert.ok(existsSync(c.kept), 'the package is kept')
  assert.ok(existsSync(path.join(c.records, 'pkexec')), 'pkexec was asked')
  assert.ok(!existsSync(path.join(c.records, 'apt-get')), 'nothing was installed')
  await captureScreen(page, 'settings-update-install-cancelled', ARTIFACTS, { focus: failure })
  // The user can try again: the button is still there.
  await page.getByRole('button', { name: '安装并重启' }).waitFor(WAIT)
  assertClean(c)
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

  await page.getByRole('button', { name: '安装并重启（需要管理员密码）' }).click()
  assert.equal(await restartedInto(c), 0)
  assert.equal(await downloads(), 1, 'the file downloaded before was used')
  assertCleanBesidesTheEnd(c)
})

test('a client built from source only says where the new package lies', async (t) => {
  const c = await client(t, { packaged: false })
  const { page } = c
  await load(c)
  await signInAndOpenSettings(page)
  await page.getByText('发现新版本 v1.0.10').waitFor(WAIT)
  const manual = page.getByTestId('update-manual')
  await manual.getByText('这个客户端不是从安装包运行的').waitFor(WAIT)
  assert.equal(await manual.locator('.update-url').textContent(), release.deb_url)
  assert.equal(await page.getByRole('button', { name: /下载并安装/ }).count(), 0, 'no download button that cannot work')
  await captureScreen(page, 'settings-update-not-from-package', ARTIFACTS, { focus: manual })
  await manual.getByRole('button', { name: '打开下载地址' }).click()
  const end = Date.now() + 10_000
  while (!c.devhost.proc.log.includes(release.deb_url) && Date.now() < end) await new Promise((r) => setTimeout(r, 100))
  assert.ok(c.devhost.proc.log.includes(release.deb_url), 'the package address was opened')
  assert.equal(await downloads(), 0)
  assertClean(c)
})
