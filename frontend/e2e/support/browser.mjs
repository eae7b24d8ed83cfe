// Debian's Chromium driven by playwright-core, with the guards every page test shares: no request
// may leave the page's own origin, and nothing may be logged as an error.

import { mkdtemp } from 'node:fs/promises'
import path from 'node:path'
import { chromium } from 'playwright-core'

export const CHROMIUM = process.env.CORVALET_CHROMIUM || '/usr/bin/chromium'

export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
]

export async function launchBrowser(workDir) {
  const profile = await mkdtemp(path.join(workDir, 'chromium-'))
  return chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1280, height: 820 },
    args: CHROMIUM_ARGS,
  })
}

// Watches a page for requests to other origins, for calls of a method the back end does not
// bind (answered 404) and for errors. The page's catalogue and the back end's bindings are the
// same list, so an unknown method is always a fault here.
export function guardPage(page, origin) {
  const problems = []
  page.on('request', (req) => {
    const url = req.url()
    if (url.startsWith('data:') || url === 'about:blank') return
    let reqOrigin
    try {
      reqOrigin = new URL(url).origin
    } catch {
      reqOrigin = url
    }
    if (reqOrigin !== origin) problems.push(`request to another origin: ${url}`)
  })
  page.on('response', (res) => {
    const call = /\/call\/([A-Za-z]+)$/.exec(res.url())
    if (call && res.status() === 404) problems.push(`call of a method the back end does not bind: ${call[1]}`)
  })
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return
    const where = msg.location()?.url ?? ''
    problems.push(`console error: ${msg.text()} (${where})`)
  })
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`))
  return problems
}
