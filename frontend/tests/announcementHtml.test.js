import { describe, expect, it } from 'vitest'
import { sanitizeAnnouncementHtml } from '../src/lib/announcementHtml.js'

describe('announcement HTML', () => {
  it.each([
    ['script', '<p>前<script>window.x=1</script>后</p>', '<p>前后</p>'],
    ['remote image with a handler', '<p><img src="http://127.0.0.1:9/a.png" onerror="x()">文</p>', '<p>文</p>'],
    ['javascript: link', '<a href="javascript:alert(1)">链接</a>', '<a>链接</a>'],
    ['data: link', '<a href="data:text/html,hi">链接</a>', '<a>链接</a>'],
    ['iframe', '<iframe src="https://127.0.0.1:9/"></iframe>文', '文'],
    ['style and borrowed page classes', '<div class="backdrop md-editor-code" style="position:fixed">文</div>', '<div class="md-editor-code">文</div>'],
    ['heading ids', '<h1 id="app">标题</h1>', '<h1>标题</h1>'],
  ])('removes %s', (_name, html, expected) => {
    expect(sanitizeAnnouncementHtml(html)).toBe(expected)
  })

  it('keeps web links and embedded images', () => {
    expect(sanitizeAnnouncementHtml('<a href="https://corvalet.example/a?b=1&amp;c=2" target="_blank">官网</a>')).toBe(
      '<a href="https://corvalet.example/a?b=1&amp;c=2">官网</a>',
    )
    expect(sanitizeAnnouncementHtml('<img src="data:image/png;base64,AAAA" alt="图">')).toBe('<img src="data:image/png;base64,AAAA" alt="图">')
  })
})
