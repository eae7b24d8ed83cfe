// The placeholder page's script: served like the real page's, so the window's file serving is
// exercised by builds without the page too.
document.getElementById('script-note').textContent = 'Scripts run in this window.'
