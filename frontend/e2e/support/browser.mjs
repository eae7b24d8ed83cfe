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

// Watches a page for requests to other origins and for errors. `allowedMissing` names bound
// methods that this back end does not offer yet: the page calls them on purpose and treats their
// failure as the product says, so the browser's note about their 404 answer is not a fault.
export function guardPage(page, origin, allowedMissing = new Set()) {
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
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return
    const where = msg.location()?.url ?? ''
    const call = /\/call\/([A-Za-z]+)$/.exec(where)
    if (call && allowedMissing.has(call[1]) && /status of 404/.test(msg.text())) return
    problems.push(`console error: ${msg.text()} (${where})`)
  })
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`))
  return problems
}
