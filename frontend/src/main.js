import { createApp, h, onMounted, onUnmounted, ref } from 'vue'
import App from './App.vue'
import { getBridge } from './bridge.js'
import { createStores, provideStores } from './stores/index.js'
import './style.css'

const bridge = getBridge()
// A distinct global name: window.app is the element with id "app".
window.corvaletBridge = bridge

try {
  // Replaced by "corvalet-tools-states-v2"; the old entry is dropped on every load.
  window.localStorage.removeItem('rf-tools-states-v1')
} catch {
  // Storage may be unavailable; nothing to clean then.
}

const stores = createStores(bridge, window)
const app = createApp(App)
provideStores(app, stores)
// The bell comes from its own script (notification-bell.js, loaded by index.html); built once.
if (typeof window.CorvaletCreateNotificationBell === 'function') {
  const { announcements } = stores
  const bell = window.CorvaletCreateNotificationBell({
    h,
    ref,
    onMounted,
    onUnmounted,
    announcements,
    announcementError: announcements.error,
    refreshAnnouncements: announcements.refresh,
    bridge,
  })
  app.component('CorvaletNotificationBell', bell)
}
app.mount('#app')
window.addEventListener('pagehide', () => stores.shell.stop())
