// The welcome window's permission texts in four languages. On Linux both permissions are the sound
// server's leave to record (the microphone, and what this computer plays), and the place to look at
// them is the desktop's sound settings.
export const PERMISSION_TEXTS = Object.freeze({
  en: {
    heading: "Permissions",
    intro: "Quillon needs two permissions from this computer. You allow them one at a time. Nothing is recorded while you do.",
    names: { microphone: "Microphone", screen: "System Audio Recording" },
    why: {
      microphone: "To record your own voice, on a track of its own.",
      screen:
        "To record the voices of the other participants, which come out of this computer. Quillon records only sound, never what is on your screen.",
    },
    states: {
      granted: "Allowed",
      never_asked: "Not asked yet",
      denied: "Not allowed",
      restricted: "Blocked on this computer",
      requested: "Not active yet",
      unknown: "Unknown",
    },
    help: {
      microphone: {
        granted: "All set.",
        never_asked: "Press the button: if this computer asks you, choose Allow.",
        denied:
          "You said no (or turned it off later). Open the desktop's sound settings, turn the microphone on under Input, and allow Quillon to use it.",
        restricted:
          "A rule set up on this computer keeps Quillon from the sound server (it may be managed by your organization). Ask whoever manages this computer.",
        unknown: "Quillon could not check this permission. Try again in a moment.",
      },
      screen: {
        granted: "All set.",
        never_asked:
          "Press the button: Quillon asks the sound server of this computer. If it says no, open the desktop's sound settings from here, check that the sound works, and then reopen Quillon.",
        requested:
          "Check in the desktop's sound settings that the sound of this computer works and that no setting stops Quillon from recording it. If this window still says Not active yet once it works, press Ask again here. If it still says so, press Reopen Quillon.",
        unknown: "Quillon could not check this permission. Try again in a moment.",
      },
    },
    actions: {
      ask_microphone: "Allow the microphone…",
      ask_screen: "Allow system audio…",
      asking: "Waiting for this computer…",
      again: "Ask again",
      settings: "Open sound settings",
      reopen: "Reopen Quillon",
      check: "Check again",
    },
    notices: {
      opened_settings: "Opened the desktop's sound settings — check the microphone and the output there.",
      asked_again:
        "Asked this computer again. If it still says no, the sound server keeps its answer: check the desktop's sound settings, which are opening now.",
      no_settings:
        "Quillon could not open the sound settings of this computer. Open them yourself: look for Sound or Audio in the desktop's settings or its menu.",
      asked_again_no_settings:
        "Asked this computer again. If it still says no, the sound server keeps its answer: check the desktop's sound settings. Quillon could not open them: look for Sound or Audio in the desktop's settings or its menu.",
    },
    server_away: {
      state: "No sound server",
      help:
        "Quillon cannot reach the sound server of this computer (PulseAudio or PipeWire), so it cannot check this permission yet. Once the sound works again, this window shows the permission by itself; you can also press Check again.",
    },
    done: "Everything is ready. You can close this window and record from the Quillon menu.",
  },
  it: {
    heading: "Permessi",
    intro: "Quillon ha bisogno di due permessi da questo computer. Li concedi uno alla volta. Nel frattempo non viene registrato nulla.",
    names: { microphone: "Microfono", screen: "Registrazione dell'audio di sistema" },
    why: {
      microphone: "Per registrare la tua voce, su una traccia a parte.",
      screen:
        "Per registrare le voci degli altri partecipanti, che escono da questo computer. Quillon registra solo il suono, mai ciò che è sullo schermo.",
    },
    states: {
      granted: "Concesso",
      never_asked: "Non ancora chiesto",
      denied: "Non concesso",
      restricted: "Bloccato su questo computer",
      requested: "Non ancora attivo",
      unknown: "Sconosciuto",
    },
    help: {
      microphone: {
        granted: "Tutto pronto.",
        never_asked: "Premi il pulsante: se questo computer te lo chiede, scegli Consenti.",
        denied:
          "Hai risposto di no (o l'hai disattivato dopo). Apri le impostazioni audio del desktop, attiva il microfono in Ingresso e consenti a Quillon di usarlo.",
        restricted:
          "Una regola impostata su questo computer impedisce a Quillon di usare il server audio (potrebbe essere gestito dalla tua organizzazione). Chiedi a chi gestisce questo computer.",
        unknown: "Quillon non è riuscito a controllare questo permesso. Riprova tra poco.",
      },
      screen: {
        granted: "Tutto pronto.",
        never_asked:
          "Premi il pulsante: Quillon lo chiede al server audio di questo computer. Se risponde di no, apri da qui le impostazioni audio del desktop, controlla che l'audio funzioni e poi riapri Quillon.",
        requested:
          "Controlla nelle impostazioni audio del desktop che l'audio di questo computer funzioni e che nessuna impostazione impedisca a Quillon di registrarlo. Se questa finestra dice ancora Non ancora attivo quando funziona, premi Chiedi di nuovo qui. Se lo dice ancora, premi Riapri Quillon.",
        unknown: "Quillon non è riuscito a controllare questo permesso. Riprova tra poco.",
      },
    },
    actions: {
      ask_microphone: "Consenti il microfono…",
      ask_screen: "Consenti l'audio di sistema…",
      asking: "In attesa di questo computer…",
      again: "Chiedi di nuovo",
      settings: "Apri le impostazioni audio",
      reopen: "Riapri Quillon",
      check: "Controlla di nuovo",
    },
    notices: {
      opened_settings: "Impostazioni audio del desktop aperte: controlla lì il microfono e l'uscita.",
      asked_again:
        "Ho chiesto di nuovo a questo computer. Se dice ancora di no, il server audio mantiene la sua risposta: controlla le impostazioni audio del desktop, che si stanno aprendo ora.",
      no_settings:
        "Quillon non è riuscito ad aprire le impostazioni audio di questo computer. Aprile tu: cerca Audio o Suono nelle impostazioni del desktop o nel suo menu.",
      asked_again_no_settings:
        "Ho chiesto di nuovo a questo computer. Se dice ancora di no, il server audio mantiene la sua risposta: controlla le impostazioni audio del desktop. Quillon non è riuscito ad aprirle: cerca Audio o Suono nelle impostazioni del desktop o nel suo menu.",
    },
    server_away: {
      state: "Nessun server audio",
      help:
        "Quillon non riesce a raggiungere il server audio di questo computer (PulseAudio o PipeWire), quindi per ora non può controllare questo permesso. Quando l'audio torna a funzionare, questa finestra mostra il permesso da sola; puoi anche premere Controlla di nuovo.",
    },
    done: "È tutto pronto. Puoi chiudere questa finestra e registrare dal menu di Quillon.",
  },
  es: {
    heading: "Permisos",
    intro: "Quillon necesita dos permisos de este ordenador. Los concedes de uno en uno. Mientras tanto no se graba nada.",
    names: { microphone: "Micrófono", screen: "Grabación del audio del sistema" },
    why: {
      microphone: "Para grabar tu propia voz, en una pista aparte.",
      screen:
        "Para grabar las voces de los demás participantes, que salen de este ordenador. Quillon graba solo el sonido, nunca lo que hay en tu pantalla.",
    },
    states: {
      granted: "Permitido",
      never_asked: "Aún no solicitado",
      denied: "No permitido",
      restricted: "Bloqueado en este ordenador",
      requested: "Aún no activo",
      unknown: "Desconocido",
    },
    help: {
      microphone: {
        granted: "Todo listo.",
        never_asked: "Pulsa el botón: si este ordenador te lo pregunta, elige Permitir.",
        denied:
          "Dijiste que no (o lo desactivaste después). Abre los ajustes de sonido del escritorio, activa el micrófono en Entrada y permite que Quillon lo use.",
        restricted:
          "Una regla configurada en este ordenador impide que Quillon use el servidor de sonido (puede que lo gestione tu organización). Pregunta a quien gestiona este ordenador.",
        unknown: "Quillon no pudo comprobar este permiso. Inténtalo de nuevo en un momento.",
      },
      screen: {
        granted: "Todo listo.",
        never_asked:
          "Pulsa el botón: Quillon se lo pregunta al servidor de sonido de este ordenador. Si dice que no, abre desde aquí los ajustes de sonido del escritorio, comprueba que el sonido funciona y después vuelve a abrir Quillon.",
        requested:
          "Comprueba en los ajustes de sonido del escritorio que el sonido de este ordenador funciona y que ningún ajuste impide que Quillon lo grabe. Si esta ventana sigue diciendo Aún no activo cuando funciona, pulsa Preguntar de nuevo aquí. Si lo sigue diciendo, pulsa Reabrir Quillon.",
        unknown: "Quillon no pudo comprobar este permiso. Inténtalo de nuevo en un momento.",
      },
    },
    actions: {
      ask_microphone: "Permitir el micrófono…",
      ask_screen: "Permitir el audio del sistema…",
      asking: "Esperando a este ordenador…",
      again: "Preguntar de nuevo",
      settings: "Abrir los ajustes de sonido",
      reopen: "Reabrir Quillon",
      check: "Comprobar de nuevo",
    },
    notices: {
      opened_settings: "Ajustes de sonido del escritorio abiertos: comprueba allí el micrófono y la salida.",
      asked_again:
        "Se ha vuelto a preguntar a este ordenador. Si sigue diciendo que no, el servidor de sonido mantiene su respuesta: revisa los ajustes de sonido del escritorio, que se están abriendo ahora.",
      no_settings:
        "Quillon no pudo abrir los ajustes de sonido de este ordenador. Ábrelos tú: busca Sonido o Audio en la configuración del escritorio o en su menú.",
      asked_again_no_settings:
        "Se ha vuelto a preguntar a este ordenador. Si sigue diciendo que no, el servidor de sonido mantiene su respuesta: revisa los ajustes de sonido del escritorio. Quillon no pudo abrirlos: busca Sonido o Audio en la configuración del escritorio o en su menú.",
    },
    server_away: {
      state: "Sin servidor de sonido",
      help:
        "Quillon no puede conectar con el servidor de sonido de este ordenador (PulseAudio o PipeWire), así que todavía no puede comprobar este permiso. Cuando el sonido vuelva a funcionar, esta ventana mostrará el permiso por sí sola; también puedes pulsar Comprobar de nuevo.",
    },
    done: "Todo está listo. Puedes cerrar esta ventana y grabar desde el menú de Quillon.",
  },
  fr: {
    heading: "Autorisations",
    intro: "Quillon a besoin de deux autorisations de cet ordinateur. Vous les accordez une à la fois. Rien n'est enregistré pendant ce temps.",
    names: { microphone: "Micro", screen: "Enregistrement de l’audio du système" },
    why: {
      microphone: "Pour enregistrer votre propre voix, sur une piste à part.",
      screen:
        "Pour enregistrer les voix des autres participants, qui sortent de cet ordinateur. Quillon n'enregistre que le son, jamais ce qui est à l'écran.",
    },
    states: {
      granted: "Autorisé",
      never_asked: "Pas encore demandé",
      denied: "Non autorisé",
      restricted: "Bloqué sur cet ordinateur",
      requested: "Pas encore actif",
      unknown: "Inconnu",
    },
    help: {
      microphone: {
        granted: "Tout est prêt.",
        never_asked: "Appuyez sur le bouton : si cet ordinateur vous le demande, choisissez Autoriser.",
        denied:
          "Vous avez refusé (ou l'avez désactivé ensuite). Ouvrez les paramètres du son du bureau, activez le micro dans Entrée, et autorisez Quillon à l'utiliser.",
        restricted:
          "Une règle définie sur cet ordinateur empêche Quillon d'utiliser le serveur de son (il est peut-être géré par votre organisation). Demandez à la personne qui gère cet ordinateur.",
        unknown: "Quillon n'a pas pu vérifier cette autorisation. Réessayez dans un instant.",
      },
      screen: {
        granted: "Tout est prêt.",
        never_asked:
          "Appuyez sur le bouton : Quillon le demande au serveur de son de cet ordinateur. S'il refuse, ouvrez d'ici les paramètres du son du bureau, vérifiez que le son fonctionne, puis rouvrez Quillon.",
        requested:
          "Vérifiez dans les paramètres du son du bureau que le son de cet ordinateur fonctionne et qu'aucun réglage n'empêche Quillon de l'enregistrer. Si cette fenêtre indique toujours Pas encore actif une fois que cela fonctionne, appuyez sur Redemander ici. Si elle l'indique encore, appuyez sur Rouvrir Quillon.",
        unknown: "Quillon n'a pas pu vérifier cette autorisation. Réessayez dans un instant.",
      },
    },
    actions: {
      ask_microphone: "Autoriser le micro…",
      ask_screen: "Autoriser l’audio du système…",
      asking: "En attente de cet ordinateur…",
      again: "Redemander",
      settings: "Ouvrir les paramètres du son",
      reopen: "Rouvrir Quillon",
      check: "Vérifier à nouveau",
    },
    notices: {
      opened_settings: "Paramètres du son du bureau ouverts — vérifiez-y le micro et la sortie.",
      asked_again:
        "Cet ordinateur a été interrogé à nouveau. S'il refuse toujours, le serveur de son garde sa réponse : vérifiez les paramètres du son du bureau, qui s'ouvrent maintenant.",
      no_settings:
        "Quillon n'a pas pu ouvrir les paramètres du son de cet ordinateur. Ouvrez-les vous-même : cherchez Son ou Audio dans les paramètres du bureau ou dans son menu.",
      asked_again_no_settings:
        "Cet ordinateur a été interrogé à nouveau. S'il refuse toujours, le serveur de son garde sa réponse : vérifiez les paramètres du son du bureau. Quillon n'a pas pu les ouvrir : cherchez Son ou Audio dans les paramètres du bureau ou dans son menu.",
    },
    server_away: {
      state: "Pas de serveur de son",
      help:
        "Quillon ne parvient pas à joindre le serveur de son de cet ordinateur (PulseAudio ou PipeWire) : il ne peut donc pas encore vérifier cette autorisation. Quand le son fonctionnera de nouveau, cette fenêtre affichera l'autorisation d'elle-même ; vous pouvez aussi appuyer sur Vérifier à nouveau.",
    },
    done: "Tout est prêt. Vous pouvez fermer cette fenêtre et enregistrer depuis le menu Quillon.",
  },
});
