import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import { bundleBudget } from './build/bundleBudget.js'

// The build output goes to dist/ by default; CMake builds into its own folder through
// CORVALET_FRONTEND_OUT (or `npm run build -- --outDir DIR`).
const outDir = process.env.CORVALET_FRONTEND_OUT || 'dist'

// Page development: `CORVALET_DEVHOST_URL=http://127.0.0.1:PORT npx vite` serves the page with hot
// reload and passes the bound-method calls and the event stream on to a running corvalet-devhost
// (open the page with ?token=THE_DEVHOST_TOKEN).
const devhost = process.env.CORVALET_DEVHOST_URL

export default defineConfig({
  plugins: [vue(), bundleBudget()],
  server: devhost ? { proxy: { '/call': devhost, '/events': devhost } } : undefined,
  base: '/',
  build: {
    outDir,
    emptyOutDir: true,
    assetsDir: 'assets',
    // The page is embedded in the program: nothing may be fetched from elsewhere at run time, and
    // inline module-preload helpers would need a looser script policy.
    modulePreload: { polyfill: false },
    sourcemap: false,
    // The plug-in timing report is noise in the C++ build's log.
    rolldownOptions: { checks: { pluginTimings: false } },
  },
  test: {
    include: ['tests/**/*.test.js'],
    environment: 'node',
  },
})
