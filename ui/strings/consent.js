// The consent question in the four languages it is asked in. The message and the notice are kept
// in pieces, joined in order.
const TABLE = {
  it: {
    title: "Hai informato i partecipanti?",
    message: [
      "Registra solo se tutti i partecipanti sanno che stai registrando. ",
      "In alcuni paesi, tra cui la Germania e diversi stati USA, serve il consenso di tutti.",
    ],
    record: "Sì, registra",
    copyAndRecord: "Copia avviso e registra",
    cancel: "Annulla",
    dontAsk: "Non chiedere più",
    notice: [
      "Registro questa riunione per prendere appunti; ",
      "l'audio resta sul mio computer e non viene caricato da nessuna parte. ",
      "Ditemi se preferite di no.",
    ],
  },
  en: {
    title: "Have you told the participants?",
    message: [
      "Record only if everyone in the meeting knows you are recording. ",
      "In some places, including Germany and several US states, everyone has to consent.",
    ],
    record: "Yes, record",
    copyAndRecord: "Copy notice and record",
    cancel: "Cancel",
    dontAsk: "Don't ask again",
    notice: [
      "I'm recording this meeting to take notes; ",
      "the audio stays on my computer and is not uploaded anywhere. ",
      "Let me know if you'd rather I didn't.",
    ],
  },
  es: {
    title: "¿Has informado a los participantes?",
    message: [
      "Graba solo si todos los participantes saben que estás grabando. ",
      "En algunos lugares, como Alemania y varios estados de EE. UU., se necesita el consentimiento de todos.",
    ],
    record: "Sí, grabar",
    copyAndRecord: "Copiar aviso y grabar",
    cancel: "Cancelar",
    dontAsk: "No volver a preguntar",
    notice: [
      "Estoy grabando esta reunión para tomar notas; ",
      "el audio se queda en mi ordenador y no se sube a ningún sitio. ",
      "Decidme si preferís que no lo haga.",
    ],
  },
  fr: {
    title: "Avez-vous informé les participants ?",
    message: [
      "N'enregistrez que si tous les participants savent que vous enregistrez. ",
      "Dans certains pays, dont l'Allemagne et plusieurs États américains, le consentement de tous est obligatoire.",
    ],
    record: "Oui, enregistrer",
    copyAndRecord: "Copier l'avis et enregistrer",
    cancel: "Annuler",
    dontAsk: "Ne plus demander",
    notice: [
      "J'enregistre cette réunion pour prendre des notes ; ",
      "l'audio reste sur mon ordinateur et n'est envoyé nulle part. ",
      "Dites-le-moi si vous préférez que je ne le fasse pas.",
    ],
  },
};

// Each language's name in its own language.
export const LANGUAGE_NAMES = { it: "Italiano", en: "English", es: "Español", fr: "Français" };

export const CONSENT_TEXTS = Object.freeze(
  Object.fromEntries(
    Object.entries(TABLE).map(([lang, t]) => [
      lang,
      Object.freeze({ ...t, message: t.message.join(""), notice: t.notice.join("") }),
    ]),
  ),
);
