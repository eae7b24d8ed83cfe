// Cleans the HTML rendered from an announcement's Markdown before it reaches the page. The text
// comes from the network: nothing in it may run, load anything or lay itself over the page. Only
// plain text structure survives; links keep an http(s) target (the page opens them in the
// browser), images only when embedded as data, and no element keeps a style, id or event handler.

import { FilterXSS } from 'xss'

const TEXT = ['p', 'br', 'hr', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'strong', 'b', 'em', 'i', 'del', 's', 'u', 'mark', 'sub', 'sup', 'code', 'pre', 'kbd', 'blockquote', 'ul', 'li', 'table', 'thead', 'tbody', 'tr', 'figure', 'figcaption', 'span', 'div', 'details', 'summary']

const ALLOWED = {
  ...Object.fromEntries(TEXT.map((tag) => [tag, ['class']])),
  ol: ['class', 'start'],
  th: ['class', 'align'],
  td: ['class', 'align'],
  a: ['href', 'title'],
  img: ['src', 'alt', 'title'],
}

const WEB_LINK = /^https?:\/\/[^\s]+$/i
const DATA_IMAGE = /^data:image\/(png|jpe?g|gif|webp);base64,[a-z0-9+/=\s]+$/i
// The previewer's own class names; anything else could borrow the page's layout classes.
const OWN_CLASS = /^md-editor-[a-z0-9-]+$/

export function isWebLink(href) {
  return typeof href === 'string' && WEB_LINK.test(href.trim())
}

function ownClasses(value) {
  return value
    .split(/\s+/)
    .filter((c) => OWN_CLASS.test(c))
    .join(' ')
}

const filter = new FilterXSS({
  whiteList: ALLOWED,
  stripIgnoreTag: true,
  stripIgnoreTagBody: ['script', 'style', 'iframe', 'object', 'embed', 'svg', 'math', 'template', 'noscript', 'textarea', 'select', 'button', 'form'],
  allowCommentTag: false,
  css: false,
  onTag(tag, html, options) {
    // An image that would be fetched from anywhere is dropped whole.
    if (tag === 'img' && !options.isClosing) {
      const src = /\ssrc\s*=\s*("([^"]*)"|'([^']*)'|([^\s>]+))/i.exec(html)
      const value = src ? (src[2] ?? src[3] ?? src[4] ?? '') : ''
      if (!DATA_IMAGE.test(value)) return ''
    }
    return undefined
  },
  onTagAttr(tag, name, value) {
    if (name === 'class') {
      const kept = ownClasses(value)
      return kept ? `class="${kept}"` : ''
    }
    // Kept values go through the filter's own escaping (undefined); the rest is dropped.
    if (tag === 'a' && name === 'href') return isWebLink(value) ? undefined : ''
    if (tag === 'img' && name === 'src') return DATA_IMAGE.test(value) ? undefined : ''
    return undefined
  },
})

export function sanitizeAnnouncementHtml(html) {
  return filter.process(String(html ?? ''))
}
