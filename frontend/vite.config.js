import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The build output goes to dist/ by default; CMake builds into its own folder through
// CORVALET_FRONTEND_OUT (or `npm run build -- --outDir DIR`).
const outDir = process.env.CORVALET_FRONTEND_OUT || 'dist'

export default defineConfig({
  plugins: [vue()],
  base: '/',
  build: {
    outDir,
    emptyOutDir: true,
    assetsDir: 'assets',
    // The page is embedded in the program: nothing may be fetched from elsewhere at run time, and
    // inline module-preload helpers would need a looser script policy.
    modulePreload: { polyfill: false },
    sourcemap: false,
  },
  test: {
    include: ['tests/**/*.test.js'],
    environment: 'node',
  },
})
