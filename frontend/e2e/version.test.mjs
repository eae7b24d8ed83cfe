// Opens the embedded page in Debian's Chromium against a real corvalet-devhost and checks that the
// page shows what the back end answers, over the HTTP bridge.
//
// CORVALET_DEVHOST: path of the corvalet-devhost program (ctest sets it).
// CORVALET_CHROMIUM: the browser (default /usr/bin/chromium). No browser is ever downloaded.

import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import { mkdtemp, mkdir, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { createInterface } from 'node:readline'
import { chromium } from 'playwright-core'

const DEVHOST = process.env.CORVALET_DEVHOST
const CHROMIUM = process.env.CORVALET_CHROMIUM || '/usr/bin/chromium'

let workDir
let devhost
let devhostLog = ''
let endpoint
let context

// Starts the devhost with its home and data folders in a temporary folder, and the three lines on
// closed loopback ports so that nothing leaves the machine.
async function startDevhost(token) {
  const home = path.join(workDir, 'home')
  const runtime = path.join(workDir, 'runtime')
  await mkdir(home, { recursive: true })
  await mkdir(runtime, { recursive: true, mode: 0o700 })
  const env = { ...process.env }
  delete env.CLAUDE_CONFIG_DIR
  delete env.CODEX_HOME
  Object.assign(env, {
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_DATA_HOME: path.join(home, '.local/share'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_RUNTIME_DIR: runtime,
  })
  const child = spawn(
    DEVHOST,
    ['--listen', '127.0.0.1:0', '--token', token, '--lines', 'http://127.0.0.1:1,http://127.0.0.1:2,http://127.0.0.1:3'],
    { env, stdio: ['ignore', 'pipe', 'pipe'] },
  )
  devhost = child // stopped by after() even when start-up fails half-way
  child.stderr.on('data', (d) => {
    devhostLog += d.toString()
  })
  const first = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`devhost printed no address within 30 s\n${devhostLog}`)), 30_000)
    const lines = createInterface({ input: child.stdout })
    lines.once('line', (line) => {
      clearTimeout(timer)
      resolve(line)
    })
    child.once('error', (err) => {
      clearTimeout(timer)
      reject(new Error(`cannot start ${DEVHOST}: ${err.message}`))
    })
    child.once('exit', (code, signal) => {
      clearTimeout(timer)
      reject(new Error(`devhost exited (${code ?? signal}) before printing its address\n${devhostLog}`))
    })
  })
  return JSON.parse(first)
}

async function stopDevhost(child) {
  if (!child || child.pid === undefined || child.exitCode !== null || child.signalCode !== null) return
  const exited = new Promise((resolve) => child.once('exit', resolve))
  child.kill('SIGTERM')
  const timer = setTimeout(() => child.kill('SIGKILL'), 10_000)
  await exited
  clearTimeout(timer)
}

before(async () => {
  assert.ok(DEVHOST, 'CORVALET_DEVHOST must name the corvalet-devhost program')
  workDir = await mkdtemp(path.join(tmpdir(), 'corvalet-browser-'))
  const token = randomBytes(16).toString('hex')
  endpoint = await startDevhost(token)
  assert.match(endpoint.url, /^http:\/\/127\.0\.0\.1:\d+$/)
  assert.equal(endpoint.token, token)

  const profile = path.join(workDir, 'chromium-profile')
  await mkdir(profile)
  context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  })
})

after(async () => {
  await context?.close()
  await stopDevhost(devhost)
  if (workDir) await rm(workDir, { recursive: true, force: true })
})

test('the page shows the version and platform that the back end reports', async () => {
  const page = context.pages()[0] ?? (await context.newPage())
  const problems = []
  page.on('console', (msg) => {
    if (msg.type() === 'error') problems.push(`console: ${msg.text()}`)
  })
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`))

  await page.goto(`${endpoint.url}/?token=${endpoint.token}`)
  const version = page.getByTestId('version')
  await version.filter({ hasText: /\S/ }).waitFor({ timeout: 20_000 })
  assert.equal(await version.textContent(), '1.0.8')
  await page.getByTestId('platform').filter({ hasText: /\S/ }).waitFor({ timeout: 20_000 })
  assert.equal(await page.getByTestId('platform').textContent(), 'linux')
  assert.equal(await page.title(), 'Corvalet')
  assert.equal(await page.locator('html').getAttribute('lang'), 'zh-CN')

  // The token leaves the address bar but stays with the tab, so a reload still reaches the back end.
  assert.ok(!page.url().includes(endpoint.token), `token still in the address: ${page.url()}`)
  await page.reload()
  await version.filter({ hasText: /\S/ }).waitFor({ timeout: 20_000 })
  assert.equal(await version.textContent(), '1.0.8')

  assert.deepEqual(problems, [], 'the page logged errors (content security policy, scripts, missing files)')

  // The bridge the page uses rejects an unknown method with an error rather than hanging.
  const rejection = await page.evaluate(() =>
    window.corvaletBridge.call('NoSuchMethod').then(
      () => 'resolved',
      (err) => err.name,
    ),
  )
  assert.equal(rejection, 'CallError')
})
