import { createApp } from 'vue'
import App from './App.vue'
import { getBridge } from './bridge.js'
import { createStores, provideStores } from './stores/index.js'
import './style.css'

const bridge = getBridge()
// A distinct global name: window.app is the element with id "app".
window.corvaletBridge = bridge

try {
  // Replaced by "rf-tools-states-v2"; the old entry is dropped on every load.
  window.localStorage.removeItem('rf-tools-states-v1')
} catch {
  // Storage may be unavailable; nothing to clean then.
}

const stores = createStores(bridge, window)
const app = createApp(App)
provideStores(app, stores)
app.mount('#app')
window.addEventListener('pagehide', () => stores.shell.stop())
