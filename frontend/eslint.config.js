// The page's lint rules: ESLint's recommended JavaScript rules and the Vue plug-in's recommended
// rules for single-file components, with the formatting rules that only restate the code's current
// look turned off (formatting is a matter for review, not a build failure).
import js from '@eslint/js'
import pluginVue from 'eslint-plugin-vue'
import globals from 'globals'

export default [
  { ignores: ['dist/**', 'node_modules/**'] },
  js.configs.recommended,
  ...pluginVue.configs['flat/recommended'],
  {
    languageOptions: {
      ecmaVersion: 'latest',
      sourceType: 'module',
      globals: { ...globals.browser },
    },
    rules: {
      // An unused argument often documents a callback's shape; an unused variable is a fault.
      'no-unused-vars': ['error', { args: 'none', caughtErrors: 'none' }],
      // Icon, Logo, Modal and Spinner are our own single-word components; none shares a name with
      // an HTML element.
      'vue/multi-word-component-names': 'off',
      // The layout rules below would only restate how the templates are written today.
      'vue/max-attributes-per-line': 'off',
      'vue/singleline-html-element-content-newline': 'off',
      'vue/multiline-html-element-content-newline': 'off',
      'vue/html-self-closing': 'off',
      'vue/html-indent': 'off',
      'vue/html-closing-bracket-newline': 'off',
      'vue/attributes-order': 'off',
    },
  },
  {
    // Build scripts, the browser suite and the unit tests run in Node.
    files: ['vite.config.js', 'eslint.config.js', 'build/**/*.js', 'e2e/**/*.mjs', 'tests/**/*.js'],
    languageOptions: { globals: { ...globals.node } },
  },
]
