// A real addon served by the Stremio addon SDK, for the addon end-to-end
// test: a searchable film catalogue, meta records, streams and subtitles.
// Usage: node addon.js ID NAME   (listens on a free port of 127.0.0.1 and
// prints "port N" once it does)
const http = require('http')
const { addonBuilder, getRouter } = require('stremio-addon-sdk')

const [id, name] = process.argv.slice(2)

const films = [
  { id: 'tt0000001', type: 'movie', name: 'Sky Harbour', releaseInfo: '2019', poster: 'https://img.example/1.jpg',
    description: 'Ships in the clouds.' },
  { id: 'tt0000002', type: 'movie', name: 'Sky Harbour Returns', year: 2021, background: 'https://img.example/2.jpg' },
  { id: 'tt0000003', type: 'movie', name: 'Deep Water', releaseInfo: '1998' },
]

const builder = new addonBuilder({
  id,
  version: '1.4.2',
  name,
  description: 'Films for the end-to-end test',
  resources: ['catalog', 'meta', 'stream', 'subtitles'],
  types: ['movie'],
  idPrefixes: ['tt'],
  catalogs: [{ type: 'movie', id: 'films', name: 'Films', extra: [{ name: 'search', isRequired: false }] }],
  behaviorHints: { p2p: true },
})

builder.defineCatalogHandler(({ extra }) => {
  const q = (extra.search || '').toLowerCase()
  return Promise.resolve({ metas: films.filter((f) => f.name.toLowerCase().includes(q)) })
})

builder.defineMetaHandler(({ id: itemId }) => {
  const film = films.find((f) => f.id === itemId)
  return Promise.resolve({ meta: film ? { ...film, runtime: '101 min', genres: ['Adventure'] } : null })
})

builder.defineStreamHandler(({ id: itemId }) => Promise.resolve({
  streams: [
    { url: `https://cdn.example/${itemId}.mp4`, title: '1080p' },
    { infoHash: '0123456789abcdef0123456789abcdef01234567', fileIdx: 0, sources: ['tracker:udp://tracker.example:80'] },
  ],
}))

builder.defineSubtitlesHandler(({ id: itemId, extra }) => Promise.resolve({
  subtitles: [{ id: `${itemId}-${extra.videoHash || 'nohash'}-${extra.filename || 'nofile'}`,
                url: 'https://subs.example/1.srt', lang: 'eng' }],
}))

const router = getRouter(builder.getInterface())
const server = http.createServer((req, res) => router(req, res, () => { res.statusCode = 404; res.end() }))
server.listen(0, '127.0.0.1', () => console.log(`port ${server.address().port}`))
