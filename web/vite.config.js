import { resolve } from 'node:path';
import { defineConfig } from 'vite';

// The server build passes its own output folder (KORVANI_WEB_OUT_DIR or
// `npm run build -- --outDir DIR`), so the source tree stays clean there.
const outDir = process.env.KORVANI_WEB_OUT_DIR
  ? resolve(process.env.KORVANI_WEB_OUT_DIR)
  : 'dist';

export default defineConfig({
  base: '/',
  build: {
    outDir,
    // Every file of the output is embedded into the server binary: old hashed
    // files left over from a previous build must not be carried along.
    emptyOutDir: true,
    // Fonts and images stay real files under assets/ (cacheable, and the
    // server serves them by path) instead of being inlined as data: URLs.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
  server: {
    // `npm run dev` talks to a locally running server.
    proxy: {
      '/api': process.env.KORVANI_API_URL || 'http://127.0.0.1:44000',
    },
  },
});
