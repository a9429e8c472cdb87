// The welcome window's permission texts in four languages. The permission names are the ones the
// system settings use, so that the window and the settings say the same words.
export const PERMISSION_TEXTS = Object.freeze({
  en: {
    heading: "Permissions",
    intro: "Quillon needs two permissions from macOS. You allow them one at a time. Nothing is recorded while you do.",
    names: { microphone: "Microphone", screen: "Screen & System Audio Recording" },
    why: {
      microphone: "To record your own voice, on a track of its own.",
      screen:
        "To record the voices of the other participants, which come out of the Mac. Quillon records only sound, never what is on your screen.",
    },
    states: {
      granted: "Allowed",
      never_asked: "Not asked yet",
      denied: "Not allowed",
      restricted: "Blocked on this Mac",
      requested: "Not active yet",
      unknown: "Unknown",
    },
    help: {
      microphone: {
        granted: "All set.",
        never_asked: "Press the button: macOS asks you, and you choose Allow.",
        denied:
          "You said no (or turned it off later). Open System Settings, Privacy & Security, Microphone, and turn Quillon on.",
        restricted:
          "A profile of this Mac does not allow it (it may be managed by your organization). Ask whoever manages this Mac.",
        unknown: "Quillon could not check this permission. Try again in a moment.",
      },
      screen: {
        granted: "All set.",
        never_asked:
          "Press the button: macOS asks you. Choose Open System Settings, turn Quillon on, and then macOS asks to open the app again.",
        requested:
          "Turn Quillon on in System Settings, Privacy & Security, Screen & System Audio Recording. If Quillon is not in the list, press + below it and choose Quillon in Applications. If Quillon is already on but this window still says Not active yet (it happens after an update), select Quillon, remove it with −, then press Ask again here. Once it is on, macOS wants Quillon opened again: press Reopen Quillon.",
        unknown: "Quillon could not check this permission. Try again in a moment.",
      },
    },
    actions: {
      ask_microphone: "Allow the microphone…",
      ask_screen: "Allow screen & system audio…",
      asking: "Waiting for macOS…",
      again: "Ask again",
      settings: "Open System Settings",
      reopen: "Reopen Quillon",
      check: "Check again",
    },
    notices: {
      opened_settings: "Opened System Settings — look for Quillon in the list.",
      asked_again:
        "Asked macOS again. If no question appeared, macOS already has an answer on record: turn Quillon on in System Settings, which is opening now — look for Quillon in the list.",
    },
    done: "Everything is ready. You can close this window and record from the Quillon menu.",
  },
  it: {
    heading: "Permessi",
    intro: "Quillon ha bisogno di due permessi da macOS. Li concedi uno alla volta. Nel frattempo non viene registrato nulla.",
    names: { microphone: "Microfono", screen: "Registrazione schermo e audio di sistema" },
    why: {
      microphone: "Per registrare la tua voce, su una traccia a parte.",
      screen:
        "Per registrare le voci degli altri partecipanti, che escono dal Mac. Quillon registra solo il suono, mai ciò che è sullo schermo.",
    },
    states: {
      granted: "Concesso",
      never_asked: "Non ancora chiesto",
      denied: "Non concesso",
      restricted: "Bloccato su questo Mac",
      requested: "Non ancora attivo",
      unknown: "Sconosciuto",
    },
    help: {
      microphone: {
        granted: "Tutto pronto.",
        never_asked: "Premi il pulsante: macOS te lo chiede e tu scegli Consenti.",
        denied:
          "Hai risposto di no (o l'hai disattivato dopo). Apri Impostazioni di Sistema, Privacy e sicurezza, Microfono, e attiva Quillon.",
        restricted:
          "Un profilo di questo Mac non lo consente (potrebbe essere gestito dalla tua organizzazione). Chiedi a chi gestisce questo Mac.",
        unknown: "Quillon non è riuscito a controllare questo permesso. Riprova tra poco.",
      },
      screen: {
        granted: "Tutto pronto.",
        never_asked:
          "Premi il pulsante: macOS te lo chiede. Scegli Apri Impostazioni di Sistema, attiva Quillon, e poi macOS chiede di riaprire l'app.",
        requested:
          "Attiva Quillon in Impostazioni di Sistema, Privacy e sicurezza, Registrazione schermo e audio di sistema. Se Quillon non è nell'elenco, premi + sotto l'elenco e scegli Quillon in Applicazioni. Se Quillon è già attivo ma questa finestra dice ancora Non ancora attivo (succede dopo un aggiornamento), seleziona Quillon, rimuovilo con −, poi premi Chiedi di nuovo qui. Una volta attivo, macOS vuole che Quillon venga riaperto: premi Riapri Quillon.",
        unknown: "Quillon non è riuscito a controllare questo permesso. Riprova tra poco.",
      },
    },
    actions: {
      ask_microphone: "Consenti il microfono…",
      ask_screen: "Consenti schermo e audio di sistema…",
      asking: "In attesa di macOS…",
      again: "Chiedi di nuovo",
      settings: "Apri Impostazioni di Sistema",
      reopen: "Riapri Quillon",
      check: "Controlla di nuovo",
    },
    notices: {
      opened_settings: "Impostazioni di Sistema aperte: cerca Quillon nell'elenco.",
      asked_again:
        "Ho chiesto di nuovo a macOS. Se non è comparsa nessuna domanda, macOS ha già una risposta registrata: attiva Quillon in Impostazioni di Sistema, che si stanno aprendo ora — cerca Quillon nell'elenco.",
    },
    done: "È tutto pronto. Puoi chiudere questa finestra e registrare dal menu di Quillon.",
  },
  es: {
    heading: "Permisos",
    intro: "Quillon necesita dos permisos de macOS. Los concedes de uno en uno. Mientras tanto no se graba nada.",
    names: { microphone: "Micrófono", screen: "Grabación de pantalla y audio del sistema" },
    why: {
      microphone: "Para grabar tu propia voz, en una pista aparte.",
      screen:
        "Para grabar las voces de los demás participantes, que salen del Mac. Quillon graba solo el sonido, nunca lo que hay en tu pantalla.",
    },
    states: {
      granted: "Permitido",
      never_asked: "Aún no solicitado",
      denied: "No permitido",
      restricted: "Bloqueado en este Mac",
      requested: "Aún no activo",
      unknown: "Desconocido",
    },
    help: {
      microphone: {
        granted: "Todo listo.",
        never_asked: "Pulsa el botón: macOS te lo pregunta y eliges Permitir.",
        denied:
          "Dijiste que no (o lo desactivaste después). Abre Ajustes del Sistema, Privacidad y seguridad, Micrófono, y activa Quillon.",
        restricted:
          "Un perfil de este Mac no lo permite (puede que lo gestione tu organización). Pregunta a quien gestiona este Mac.",
        unknown: "Quillon no pudo comprobar este permiso. Inténtalo de nuevo en un momento.",
      },
      screen: {
        granted: "Todo listo.",
        never_asked:
          "Pulsa el botón: macOS te lo pregunta. Elige Abrir Ajustes del Sistema, activa Quillon y después macOS pide volver a abrir la app.",
        requested:
          "Activa Quillon en Ajustes del Sistema, Privacidad y seguridad, Grabación de pantalla y audio del sistema. Si Quillon no está en la lista, pulsa + debajo y elige Quillon en Aplicaciones. Si Quillon ya está activado pero esta ventana sigue diciendo Aún no activo (pasa tras una actualización), selecciona Quillon, quítalo con − y pulsa Preguntar de nuevo aquí. Una vez activado, macOS quiere que Quillon se vuelva a abrir: pulsa Reabrir Quillon.",
        unknown: "Quillon no pudo comprobar este permiso. Inténtalo de nuevo en un momento.",
      },
    },
    actions: {
      ask_microphone: "Permitir el micrófono…",
      ask_screen: "Permitir pantalla y audio del sistema…",
      asking: "Esperando a macOS…",
      again: "Preguntar de nuevo",
      settings: "Abrir Ajustes del Sistema",
      reopen: "Reabrir Quillon",
      check: "Comprobar de nuevo",
    },
    notices: {
      opened_settings: "Ajustes del Sistema abiertos: busca Quillon en la lista.",
      asked_again:
        "Se ha vuelto a preguntar a macOS. Si no apareció ninguna pregunta, macOS ya tiene una respuesta guardada: activa Quillon en Ajustes del Sistema, que se están abriendo ahora — busca Quillon en la lista.",
    },
    done: "Todo está listo. Puedes cerrar esta ventana y grabar desde el menú de Quillon.",
  },
  fr: {
    heading: "Autorisations",
    intro: "Quillon a besoin de deux autorisations de macOS. Vous les accordez une à la fois. Rien n'est enregistré pendant ce temps.",
    names: { microphone: "Micro", screen: "Enregistrement de l’écran et de l’audio du système" },
    why: {
      microphone: "Pour enregistrer votre propre voix, sur une piste à part.",
      screen:
        "Pour enregistrer les voix des autres participants, qui sortent du Mac. Quillon n'enregistre que le son, jamais ce qui est à l'écran.",
    },
    states: {
      granted: "Autorisé",
      never_asked: "Pas encore demandé",
      denied: "Non autorisé",
      restricted: "Bloqué sur ce Mac",
      requested: "Pas encore actif",
      unknown: "Inconnu",
    },
    help: {
      microphone: {
        granted: "Tout est prêt.",
        never_asked: "Appuyez sur le bouton : macOS vous le demande, et vous choisissez Autoriser.",
        denied:
          "Vous avez refusé (ou l'avez désactivé ensuite). Ouvrez Réglages Système, Confidentialité et sécurité, Micro, et activez Quillon.",
        restricted:
          "Un profil de ce Mac ne le permet pas (il est peut-être géré par votre organisation). Demandez à la personne qui gère ce Mac.",
        unknown: "Quillon n'a pas pu vérifier cette autorisation. Réessayez dans un instant.",
      },
      screen: {
        granted: "Tout est prêt.",
        never_asked:
          "Appuyez sur le bouton : macOS vous le demande. Choisissez Ouvrir Réglages Système, activez Quillon, puis macOS demande de rouvrir l'app.",
        requested:
          "Activez Quillon dans Réglages Système, Confidentialité et sécurité, Enregistrement de l’écran et de l’audio du système. Si Quillon n'est pas dans la liste, appuyez sur + en dessous et choisissez Quillon dans Applications. Si Quillon est déjà activé mais que cette fenêtre indique toujours Pas encore actif (cela arrive après une mise à jour), sélectionnez Quillon, retirez-le avec −, puis appuyez sur Redemander ici. Une fois activé, macOS veut que Quillon soit rouvert : appuyez sur Rouvrir Quillon.",
        unknown: "Quillon n'a pas pu vérifier cette autorisation. Réessayez dans un instant.",
      },
    },
    actions: {
      ask_microphone: "Autoriser le micro…",
      ask_screen: "Autoriser l’écran et l’audio du système…",
      asking: "En attente de macOS…",
      again: "Redemander",
      settings: "Ouvrir Réglages Système",
      reopen: "Rouvrir Quillon",
      check: "Vérifier à nouveau",
    },
    notices: {
      opened_settings: "Réglages Système ouverts — cherchez Quillon dans la liste.",
      asked_again:
        "macOS a été interrogé à nouveau. Si aucune question n'est apparue, macOS a déjà une réponse enregistrée : activez Quillon dans Réglages Système, qui s'ouvrent maintenant — cherchez Quillon dans la liste.",
    },
    done: "Tout est prêt. Vous pouvez fermer cette fenêtre et enregistrer depuis le menu Quillon.",
  },
});
