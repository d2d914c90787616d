#include "platform/wintun/error.hpp"

#include "platform/errors/os_error.hpp"

namespace tarnwick::wintun {
namespace {

const char* message_of(std::uint32_t code) {
  switch (code) {
    case 2: return "Le fichier spécifié est introuvable.";
    case 5: return "Accès refusé.";
    case 6: return "Descripteur non valide.";
    case 8: return "Espace mémoire insuffisant pour traiter cette commande.";
    case 31: return "Un périphérique attaché au système ne fonctionne pas correctement.";
    case 38: return "Fin de fichier atteinte.";
    case 50: return "Cette demande n'est pas prise en charge.";
    case 87: return "Paramètre incorrect.";
    case 111: return "La zone tampon est pleine.";
    case 126: return "Le module spécifié est introuvable.";
    case 127: return "La procédure spécifiée est introuvable.";
    case 170: return "La ressource demandée est en cours d'utilisation.";
    case 183: return "Impossible de créer un élément déjà existant.";
    case 193: return "Le fichier n'est pas une bibliothèque valide.";
    case 259: return "Il n'y a pas d'autres données disponibles.";
    default: return nullptr;
  }
}

}  // namespace

std::string windows_error_text(std::uint32_t code) {
  const char* message = message_of(code);
  return platform::with_os_error(message != nullptr ? message : "Erreur système inconnue.", code);
}

Error make_error(std::uint32_t code, const std::string& subject) {
  std::string text = windows_error_text(code);
  if (!subject.empty()) text = subject + " : " + text;
  return Error{code, std::move(text)};
}

}  // namespace tarnwick::wintun
