// A seeded generator of Italian-vocabulary knowledge folders for the retrieval tests and the
// benchmark: common words, domain words and a long tail of derived forms drawn with a Zipf-like
// law (so the vocabulary grows with the folder, as in real text), numbers, accented words, long
// paragraphs, CR LF files and trailing blanks. `twoByte` writes the apostrophe as ’ (U+2019),
// which makes every string that holds one a two-byte string.

const COMMON = (
  'di a da in con su per tra fra il lo la i gli le un una uno e o ma che non si è del della dei delle al alla ' +
  'ai alle nel nella nei nelle sul sulla dal dalla come anche più può sono essere ha hanno questo questa ' +
  'quello quella ogni tutto tutti se no ne ci così dopo prima entro oltre secondo presso verso senza'
).split(' ');

const DOMAIN = (
  'contratto fornitura servizi penale penali risarcimento clausola clausole articolo parte parti termini ' +
  'consegna notifica giorni valore città perché attività qualità responsabilità società durata rinnovo ' +
  'disdetta inadempienza salvaguardia condizioni generali previste sottoscrizione integrazioni foro competente ' +
  'contenziosi risoluzione anticipata pagamento fattura importo scadenza garanzia obblighi fornitore cliente ' +
  'riservatezza dati personali trattamento sicurezza manutenzione assistenza tecnica livello servizio ' +
  'documento allegato modifica recesso corrispettivo canone annuale mensile ritardo danno verifica'
).split(' ');

const SYLLABLES = 'ba be bi bo ca ce ci co cu da de di do fa fe fi fo ga ge gi go la le li lo lu ma me mi mo na ne ni no pa pe pi po ra re ri ro sa se si so ta te ti to va ve vi vo za ze zi zo'.split(' ');
const ENDINGS = ['a', 'e', 'i', 'o', 'are', 'ato', 'ata', 'ione', 'ioni', 'ità', 'mente', 'endo', 'ese', 'ista'];

export function seededRandom(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const TAIL_SIZE = 400000;

// The derived form of rank r: two to four syllables and an ending, the same for every run.
function tailWord(rank) {
  let r = rank;
  let word = '';
  do {
    word += SYLLABLES[r % SYLLABLES.length];
    r = Math.floor(r / SYLLABLES.length);
  } while (r > 0 || word.length < 4);
  return word + ENDINGS[rank % ENDINGS.length];
}

function zipfIndex(random, size) {
  return Math.min(size - 1, Math.floor(Math.exp(random() * Math.log(size + 1))) - 1);
}

function makeWord(random) {
  const roll = random();
  if (roll < 0.45) return COMMON[zipfIndex(random, COMMON.length)];
  if (roll < 0.75) return DOMAIN[zipfIndex(random, DOMAIN.length)];
  if (roll < 0.97) return tailWord(zipfIndex(random, TAIL_SIZE));
  return String(Math.floor(random() * 10 ** (1 + Math.floor(random() * 5))));
}

function sentence(random, apostrophe) {
  const length = 8 + Math.floor(random() * 18);
  const words = [];
  for (let i = 0; i < length; i += 1) {
    let word = makeWord(random);
    if (random() < 0.03) word = `${['dell', 'l', 'all', 'un'][Math.floor(random() * 4)]}${apostrophe}${word}`;
    if (random() < 0.08 && i < length - 1) word += ',';
    words.push(word);
  }
  words[0] = words[0][0].toUpperCase() + words[0].slice(1);
  return `${words.join(' ')}.`;
}

function paragraph(random, apostrophe) {
  const count = random() < 0.03 ? 30 + Math.floor(random() * 20) : 1 + Math.floor(random() * 6);
  const sentences = [];
  for (let i = 0; i < count; i += 1) sentences.push(sentence(random, apostrophe));
  return sentences.join(random() < 0.2 ? '\n' : ' ');
}

export function documentText(random, targetChars, { twoByte = false } = {}) {
  const apostrophe = twoByte ? '\u2019' : "'";
  const crlf = random() < 0.1;
  const paragraphs = [];
  let size = 0;
  while (size < targetChars) {
    let text = paragraph(random, apostrophe);
    if (random() < 0.05) text += '  ';
    paragraphs.push(text);
    size += text.length + 2;
  }
  const text = paragraphs.join('\n\n');
  return crlf ? text.replace(/\n/g, '\r\n') : text;
}

// `count` file entries of about `totalChars / count` characters each, as the folder scan hands
// them over. Every name holds "documento" and the extension, so those terms get the name bonus
// on every chunk.
export function corpusEntries({ seed = 1, count, totalChars, twoByte = false }) {
  const random = seededRandom(seed);
  const entries = [];
  for (let i = 0; i < count; i += 1) {
    const topic = DOMAIN[Math.floor(random() * DOMAIN.length)];
    const name = `documento-${topic}-${i + 1}.${random() < 0.3 ? 'md' : 'txt'}`;
    const relativePath = `cartella-${i % 7}/${name}`;
    const target = Math.max(200, Math.round((totalChars / count) * (0.5 + random())));
    entries.push({ path: `/dati/${relativePath}`, relativePath, name, text: documentText(random, target, { twoByte }) });
  }
  return entries;
}

// Query texts of `words` words drawn from the same vocabulary.
export function randomQuery(random, words) {
  const list = [];
  for (let i = 0; i < words; i += 1) list.push(makeWord(random));
  return list.join(' ');
}
