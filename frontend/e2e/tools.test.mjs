// The tools screen end to end: real Chromium on the page that corvalet-devhost serves, against
// the stand-in service, with a stand-in installer in the devhost (it waits while "install-hold"
// exists in the home folder) and stand-ins for the tools; and once with the real installer, which
// runs the stand-in service's shell install scripts with bash.
//
// CORVALET_DEVHOST, CORVALET_SIM, CORVALET_TOOL_STANDIN: the programs (ctest sets them).

import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { mkdtemp, readFile, readlink, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { launchBrowser } from './support/browser.mjs'
import { assertClean, call, load, openClient } from './support/client.mjs'
import { simControl, startSim, stopProcess } from './support/processes.mjs'
import { captureScreen } from './support/screens.mjs'

const ARTIFACTS = process.env.CORVALET_ARTIFACTS || path.join(tmpdir(), 'corvalet-browser-artifacts')
const WAIT = { timeout: 20_000 }

let workDir
let sim
let browser

before(async () => {
  for (const v of ['CORVALET_DEVHOST', 'CORVALET_SIM', 'CORVALET_TOOL_STANDIN']) assert.ok(process.env[v], `${v} must be set`)
  workDir = await mkdtemp(path.join(tmpdir(), 'corvalet-工具-'))
  sim = await startSim(process.env.CORVALET_SIM, path.join(workDir, 'sim-ca.pem'))
  browser = await launchBrowser(workDir)
})

after(async () => {
  await browser?.close()
  await stopProcess(sim?.proc.child)
  if (workDir) await rm(workDir, { recursive: true, force: true })
})

const screen = (page, name) => page.locator(`[data-screen="${name}"]`).waitFor(WAIT)
const card = (page, tool) => page.locator(`section.tool[data-tool="${tool}"]`)
const shoot = (page, name) => captureScreen(page, name, ARTIFACTS)

async function signIn(page) {
  await screen(page, 'login')
  await page.getByPlaceholder('邮箱').pressSequentially(sim.demo.email)
  await page.getByPlaceholder('密码').pressSequentially(sim.demo.password)
  await page.getByPlaceholder('密码').press('Enter')
  await screen(page, 'main')
}

test('install with progress, cancel, retry to the end, and the running-process dialog', async (t) => {
  const standin = process.env.CORVALET_TOOL_STANDIN
  const c = await openClient(t, {
    browser,
    sim,
    workDir,
    devhostProgram: process.env.CORVALET_DEVHOST,
    standin,
    env: { CORVALET_DEVHOST_INSTALLER: standin },
  })
  // Claude Code is not installed; Codex is, one version behind the service's latest (0.46.0).
  await rm(path.join(c.bin, 'claude'))
  await writeFile(path.join(c.bin, 'codex.version'), 'codex-cli 0.40.0\n')
  const hold = path.join(c.home, 'install-hold')
  await writeFile(hold, '')
  const { page } = c
  await load(c)
  await signIn(page)
  await page.getByRole('button', { name: /^工具管理/ }).click()
  await screen(page, 'tools')

  // The version check that opening the screen starts.
  await page.getByText('发现 1 个工具有更新，点击更新即可安装').waitFor(WAIT)
  await card(page, 'codex').getByText('0.40.0 → 0.46.0').waitFor(WAIT)
  await card(page, 'claude-code').getByText('未安装').waitFor(WAIT)
  await shoot(page, 'tools-updatable')

  // Install: the steps and the installer's own lines arrive as progress events.
  await card(page, 'claude-code').getByRole('button', { name: '安装' }).click()
  await card(page, 'claude-code').getByText('Downloading claude-code 2.0.14...').waitFor(WAIT)
  await card(page, 'claude-code').getByText('安装中…').waitFor(WAIT)
  assert.equal(await card(page, 'claude-code').locator('.steps li.current').innerText(), '安装')
  // Another install is not offered meanwhile.
  assert.equal(await card(page, 'codex').getByRole('button', { name: '更新' }).isDisabled(), true)
  await shoot(page, 'tools-installing')

  // Cancel: no error is shown, the card offers the install again, the record is dismissed.
  await card(page, 'claude-code').getByRole('button', { name: '取消' }).click()
  await card(page, 'claude-code').getByRole('button', { name: '安装' }).waitFor(WAIT)
  assert.equal(await card(page, 'claude-code').locator('.progress').count(), 0)
  assert.deepEqual(await call(page, 'GetToolInstallProgress'), { tool: '', phase: '', message: '' })

  // Without the hold the stand-in installer finishes; the card shows the installed version.
  await rm(hold)
  await card(page, 'claude-code').getByRole('button', { name: '安装' }).click()
  await card(page, 'claude-code').getByText('已安装 2.0.14').waitFor(WAIT)
  const done = await call(page, 'GetToolInstallProgress')
  assert.equal(done.phase, 'done')
  assert.equal(done.message, '安装完成，已验证版本 2.0.14 (Claude Code)')

  // Updating Codex while a Codex session runs opens the dialog; "取消" starts nothing.
  const session = spawn(path.join(c.bin, 'codex'), ['--hold'], { stdio: 'ignore' })
  t.after(() => session.kill('SIGKILL'))
  const dialog = page.getByRole('dialog')
  await card(page, 'codex').getByRole('button', { name: '更新' }).click()
  await dialog.getByText(`PID ${session.pid}`).waitFor(WAIT)
  await dialog.getByText('Codex 当前有 1 个相关进程在运行，请手动退出对应会话后，点击重新检测。').waitFor(WAIT)
  await shoot(page, 'tools-running')
  await dialog.getByRole('button', { name: '取消' }).click()
  await dialog.waitFor({ state: 'hidden', ...WAIT })
  assert.equal((await call(page, 'GetToolInstallProgress')).phase, 'done')

  // "我已关闭, 重新检测" checks again: still running, the dialog stays; closed, the update runs.
  await card(page, 'codex').getByRole('button', { name: '更新' }).click()
  await dialog.getByText(`PID ${session.pid}`).waitFor(WAIT)
  await dialog.getByRole('button', { name: '我已关闭, 重新检测' }).click()
  await dialog.getByText(`PID ${session.pid}`).waitFor(WAIT)
  const exited = new Promise((resolve) => session.once('exit', resolve))
  session.kill('SIGKILL')
  await exited
  await dialog.getByRole('button', { name: '我已关闭, 重新检测' }).click()
  await dialog.waitFor({ state: 'hidden', ...WAIT })
  await page.waitForFunction(async () => (await window.corvaletBridge.call('GetToolInstallProgress')).message === '安装完成，已验证版本 codex-cli 0.46.0', null, WAIT)

  // A failed version check says so.
  await simControl(sim, 'POST', '/faults', { path: '/api/client/tool-versions', kind: 'status', status: 503 })
  t.after(() => simControl(sim, 'DELETE', '/faults'))
  await page.getByRole('button', { name: '检查工具更新' }).click()
  await page.getByText('部分工具版本未能检查，请查看提示并重新检查').waitFor(WAIT)
  await card(page, 'codex').getByText('无法检查最新版本，请检查网络或登录后重试').waitFor(WAIT)
  assertClean(c)
})

test('on Linux the shell scripts install with bash, from the vendor and through the mirror', async (t) => {
  const c = await openClient(t, {
    browser,
    sim,
    workDir,
    devhostProgram: process.env.CORVALET_DEVHOST,
    standin: process.env.CORVALET_TOOL_STANDIN,
    env: {
      CORVALET_DEVHOST_VENDOR_BASE: sim.vendors,
      CORVALET_DEVHOST_MIRROR_BASE: sim.mirror,
      // The scripts' curl trusts the stand-in service the way a user's curl trusts the system.
      CURL_CA_BUNDLE: sim.ca_file,
      SHELL: '/bin/bash',
    },
  })
  // Neither tool is installed, and ~/.local/bin is not on the client's PATH.
  await rm(path.join(c.bin, 'claude'))
  await rm(path.join(c.bin, 'codex'))
  t.after(() => simControl(sim, 'DELETE', '/mirror/faults'))
  const claudeRelease = '/claude-code-releases/2.0.14/linux-x64/claude'
  const codexRelease = '/codex/releases/rust-v0.46.0/codex-x86_64-unknown-linux-musl'
  // The vendor's program download takes a while, so that the running install can be seen.
  await simControl(sim, 'POST', '/mirror/faults', { server: 'vendor', kind: 'latency', delay_ms: 6000, path: claudeRelease, times: 1 })
  const { page } = c
  await load(c)
  await signIn(page)
  await page.getByRole('button', { name: /^工具管理/ }).click()
  await screen(page, 'tools')
  await card(page, 'claude-code').getByText('未安装').waitFor(WAIT)
  await card(page, 'codex').getByText('未安装').waitFor(WAIT)
  await page.getByText('版本检查完成，已识别的工具无需更新').waitFor(WAIT)

  await card(page, 'claude-code').getByRole('button', { name: '安装' }).click()
  await card(page, 'claude-code').getByText('Downloading Claude Code 2.0.14...').waitFor(WAIT)
  assert.equal(await card(page, 'claude-code').locator('.steps li.current').innerText(), '安装')
  await shoot(page, 'tools-linux-installing')

  // Done: the program the script put in place runs and says its version; the card says that new
  // terminals will not find it yet, and which line to add.
  await card(page, 'claude-code').getByText('已安装 2.0.14').waitFor(WAIT)
  const done = await call(page, 'GetToolInstallProgress')
  assert.equal(done.phase, 'done')
  assert.equal(done.message, '安装完成，已验证版本 2.0.14 (Claude Code)')
  assert.equal(done.bin_path, path.join(c.home, '.local', 'bin', 'claude'))
  assert.equal(await readlink(done.bin_path), path.join(c.home, '.local', 'share', 'claude', 'versions', '2.0.14'))
  const hint = card(page, 'claude-code').locator('.path-hint')
  await hint.getByText('claude 安装在 ~/.local/bin，这个文件夹不在 PATH 中').waitFor(WAIT)
  assert.equal(await hint.locator('code').innerText(), 'export PATH="$HOME/.local/bin:$PATH"')
  assert.match(await hint.innerText(), /请把下面这一行加入 ~\/\.bashrc，然后重新打开终端/)
  await shoot(page, 'tools-linux-installed')

  // Codex: the vendor answers a notice page, so the mirror's copy runs, with its program through
  // the client's relay, which resumes it after the mirror cut the download.
  await simControl(sim, 'POST', '/mirror/faults', { server: 'vendor', kind: 'html', path: '/codex/install.sh' })
  await simControl(sim, 'POST', '/mirror/faults', { kind: 'cut', after: 1048576, times: 1, path: codexRelease })
  await card(page, 'codex').getByRole('button', { name: '安装' }).click()
  await card(page, 'codex').getByText('已安装 0.46.0').waitFor({ timeout: 60_000 })
  const codexDone = await call(page, 'GetToolInstallProgress')
  assert.equal(codexDone.message, '安装完成，已验证版本 codex-cli 0.46.0')
  const log = await readFile(codexDone.log_path, 'utf8')
  assert.match(log, /Source unavailable: localhost: 官方地址返回的内容不是 Shell 安装脚本/)
  assert.match(log, /下载中断，正在从 1\.0 MB 处续传（第 1 次）/)
  assert.match(log, /下载中转：codex-x86_64-unknown-linux-musl 下载完成（续传 1 次）/)
  const tickets = await simControl(sim, 'GET', '/mirror/tickets')
  for (const ticket of tickets.tickets) assert.ok(!log.includes(ticket.password), 'the ticket reached the log')
  await card(page, 'codex').locator('.path-hint').waitFor(WAIT)

  // "知道了" puts the hint away.
  await hint.getByRole('button', { name: '知道了' }).click()
  await hint.waitFor({ state: 'hidden', ...WAIT })
  assertClean(c)
})
