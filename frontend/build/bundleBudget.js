// Measures what the window must load before the page can run (index.html, the entry script with
// its static imports, and their style sheets), gzip-compressed, prints it, and fails the build
// when it is over the budget. Chunks loaded on demand (dynamic imports) do not count.

import { gzipSync } from 'node:zlib'

export const FIRST_LOAD_BUDGET = 150 * 1024

function firstLoadFiles(bundle) {
  const files = new Set()
  const visit = (name) => {
    const item = bundle[name]
    if (!item || files.has(name)) return
    files.add(name)
    if (item.type !== 'chunk') return
    for (const css of item.viteMetadata?.importedCss ?? []) files.add(css)
    for (const dep of item.imports ?? []) visit(dep)
  }
  for (const [name, item] of Object.entries(bundle)) {
    if (item.type === 'chunk' && item.isEntry) visit(name)
    if (item.type === 'asset' && name.endsWith('.html')) files.add(name)
  }
  return [...files]
}

export function bundleBudget(budget = FIRST_LOAD_BUDGET) {
  return {
    name: 'corvalet-bundle-budget',
    apply: 'build',
    enforce: 'post',
    generateBundle(_options, bundle) {
      let total = 0
      for (const name of firstLoadFiles(bundle)) {
        const item = bundle[name]
        const bytes = item.type === 'chunk' ? item.code : item.source
        total += gzipSync(typeof bytes === 'string' ? Buffer.from(bytes) : Buffer.from(bytes)).length
      }
      const kb = (n) => `${(n / 1024).toFixed(1)} KB`
      console.log(`page first load: ${kb(total)} gzip (budget ${kb(budget)})`)
      if (total > budget) this.error(`the page's first load is ${kb(total)} gzip, over the budget of ${kb(budget)}`)
    },
  }
}
