// Opens the embedded page in Debian's Chromium against a real corvalet-devhost and checks that the
// bridge reaches the back end over HTTP and keeps working across a reload.
//
// CORVALET_DEVHOST: path of the corvalet-devhost program (ctest sets it).
// CORVALET_CHROMIUM: the browser (default /usr/bin/chromium). No browser is ever downloaded.

import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { randomBytes } from 'node:crypto'
import { mkdtemp, mkdir, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { guardPage, launchBrowser } from './support/browser.mjs'
import { METHODS } from '../src/catalogue.js'
import { clientEnv, startDevhost, stopProcess, unboundMethods } from './support/processes.mjs'

const DEVHOST = process.env.CORVALET_DEVHOST

let workDir
let devhost
let context

before(async () => {
  assert.ok(DEVHOST, 'CORVALET_DEVHOST must name the corvalet-devhost program')
  workDir = await mkdtemp(path.join(tmpdir(), 'corvalet-browser-'))
  const home = path.join(workDir, 'home')
  const runtime = path.join(workDir, 'runtime')
  await mkdir(home, { recursive: true })
  await mkdir(runtime, { recursive: true, mode: 0o700 })
  const token = randomBytes(16).toString('hex')
  // The three lines are closed loopback ports, so that nothing leaves the machine.
  devhost = await startDevhost(DEVHOST, {
    env: clientEnv(home, runtime),
    lines: ['http://127.0.0.1:1', 'http://127.0.0.1:2', 'http://127.0.0.1:3'],
    token,
  })
  assert.match(devhost.url, /^http:\/\/127\.0\.0\.1:\d+$/)
  assert.equal(devhost.token, token)
  context = await launchBrowser(workDir)
})

after(async () => {
  await context?.close()
  await stopProcess(devhost?.proc.child)
  if (workDir) await rm(workDir, { recursive: true, force: true })
})

test('the page reaches the back end and keeps its token across a reload', async () => {
  const page = context.pages()[0] ?? (await context.newPage())
  // The back end binds every method of the page's catalogue.
  assert.deepEqual([...(await unboundMethods(devhost, [...METHODS]))], [], 'catalogue methods the back end does not bind')
  const problems = guardPage(page, devhost.url)

  await page.goto(`${devhost.url}/?token=${devhost.token}`)
  assert.equal(await page.title(), 'Corvalet')
  assert.equal(await page.locator('html').getAttribute('lang'), 'zh-CN')
  const version = () => page.evaluate(() => window.corvaletBridge.GetVersion())
  assert.equal(await version(), '1.0.8')
  assert.equal(await page.evaluate(() => window.corvaletBridge.GetPlatform()), 'linux')

  // The token leaves the address bar but stays with the tab, so a reload still reaches the back end.
  assert.ok(!page.url().includes(devhost.token), `token still in the address: ${page.url()}`)
  await page.reload()
  assert.equal(await version(), '1.0.8')
  assert.deepEqual(problems, [], 'the page logged errors or reached elsewhere (content security policy, scripts, missing files)')

  // The bridge the page uses rejects an unknown method with an error rather than hanging.
  const rejection = await page.evaluate(() =>
    window.corvaletBridge.call('NoSuchMethod').then(
      () => 'resolved',
      (err) => err.name,
    ),
  )
  assert.equal(rejection, 'CallError')
})
