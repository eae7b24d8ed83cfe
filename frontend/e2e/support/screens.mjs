// Screenshots of a screen in both themes at the window's first size and at its minimum size,
// saved as test artefacts, with a check that nothing sticks out of the window sideways.

import assert from 'node:assert/strict'
import { mkdir } from 'node:fs/promises'
import path from 'node:path'

export const SIZES = [
  { name: '1280x820', width: 1280, height: 820 },
  { name: '960x640', width: 960, height: 640 },
]
export const THEMES = ['dark', 'light']

// Elements whose right edge lies beyond the window (hidden ones and the insides of an element
// that scrolls sideways on purpose do not count).
async function overflowing(page) {
  return page.evaluate(() => {
    const width = document.documentElement.clientWidth
    const out = []
    if (document.documentElement.scrollWidth > width) out.push(`document is ${document.documentElement.scrollWidth} wide`)
    for (const el of document.body.querySelectorAll('*')) {
      const style = getComputedStyle(el)
      if (style.visibility === 'hidden' || style.display === 'none') continue
      if (el.closest('textarea, pre, [data-scrolls-x]')) continue
      const r = el.getBoundingClientRect()
      if (r.width === 0 || r.height === 0) continue
      if (r.right > width + 0.5 || r.left < -0.5) {
        out.push(`${el.tagName.toLowerCase()}.${[...el.classList].join('.')} spans ${Math.round(r.left)}–${Math.round(r.right)} of ${width}`)
      }
    }
    return out.slice(0, 10)
  })
}

// Waits until the page has stopped moving (transitions of a screen change end within 0.3 s).
async function settle(page) {
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 320))))
}

// Takes the four pictures of one screen; the theme follows the emulated system preference, which
// also shows that "auto" changes with the system. `focus`: a locator of the part the pictures are
// about, scrolled into view at each size.
export async function captureScreen(page, name, dir, { focus } = {}) {
  await mkdir(dir, { recursive: true })
  const before = page.viewportSize()
  for (const theme of THEMES) {
    await page.emulateMedia({ colorScheme: theme })
    for (const size of SIZES) {
      await page.setViewportSize({ width: size.width, height: size.height })
      if (focus) await focus.evaluate((el) => el.scrollIntoView({ block: 'end' }))
      await settle(page)
      const cls = await page.evaluate(() => document.documentElement.className)
      assert.ok(cls.includes(`theme-${theme}`), `${name}: page class ${cls} in ${theme} preference`)
      assert.deepEqual(await overflowing(page), [], `${name} ${theme} ${size.name}: elements overflow the window`)
      await page.screenshot({ path: path.join(dir, `${name}-${theme}-${size.name}.png`) })
    }
  }
  if (before) await page.setViewportSize(before)
  await page.emulateMedia({ colorScheme: 'dark' })
}
